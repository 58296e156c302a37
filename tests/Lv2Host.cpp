/*
 * Loads one plug-in with lilv, instantiates it with the chosen set of features, and wires its
 * ports to memory the host owns: each control port to the float in its Port entry, and each audio
 * port to a buffer in audioBuffers. One list of URI strings, where each id is its index plus one,
 * serves the options, the atom forge and state saving. sendPatchSet connects the atom input, and
 * process disconnects it after the first run that follows. saveState and restoreState pass static
 * callbacks that reach back to this host through userData and go through findPort and setControl.
 */
#include "Lv2Host.h"

#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

Lv2Host::Lv2Host (const std::string& bundlePath, const std::string& pluginUri, double sampleRate, int maxBlockLengthIn,
                  Offer offer, bool activates)
    : maxBlockLength (maxBlockLengthIn),
      optionSampleRate ((float) sampleRate),
      offersMap (offer != Offer::nothing)
{
    // The world is created before any check that can fail, so the destructor frees it even when
    // the constructor returns early.
    world = lilv_world_new();

    auto* bundleUri = lilv_new_file_uri (world, nullptr, (bundlePath + "/").c_str());
    lilv_world_load_bundle (world, bundleUri);
    lilv_node_free (bundleUri);

    auto* uri = lilv_new_uri (world, pluginUri.c_str());
    plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);
    lilv_node_free (uri);

    // With no such plug-in, instance stays null, isLoaded reports false, and no port is ever set
    // up.
    if (plugin == nullptr)
        return;

    // Ids are handed out in order of first use, so on a fresh host the Int type gets 1 and the
    // option keys below get 2 to 5.
    const auto int32Type = map (this, LV2_ATOM__Int);
    // Each option points at a member field, so the fields must outlive the instance; the all-zero
    // entry ends the array, and the vector must not change size after optionsFeature takes its
    // data pointer.
    options = {
        { LV2_OPTIONS_INSTANCE, 0, map (this, LV2_BUF_SIZE__minBlockLength), sizeof (int32_t), int32Type, &minBlockLength },
        { LV2_OPTIONS_INSTANCE, 0, map (this, LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), int32Type, &maxBlockLength },
        { LV2_OPTIONS_INSTANCE, 0, map (this, LV2_BUF_SIZE__sequenceSize), sizeof (int32_t), int32Type, &sequenceSize },
        { LV2_OPTIONS_INSTANCE, 0, map (this, LV2_PARAMETERS__sampleRate), sizeof (float), map (this, LV2_ATOM__Float), &optionSampleRate },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr }
    };

    mapFeature = { LV2_URID__map, &mapFeatureData };
    unmapFeature = { LV2_URID__unmap, &unmapFeatureData };
    optionsFeature = { LV2_OPTIONS__options, options.data() };
    boundedFeature = { LV2_BUF_SIZE__boundedBlockLength, nullptr };

    // Every list ends with a null pointer; only everything offers the options, and so the block
    // lengths and the sample rate.
    switch (offer)
    {
        case Offer::everything:  features = { &mapFeature, &unmapFeature, &optionsFeature, &boundedFeature, nullptr }; break;
        case Offer::uridMapOnly: features = { &mapFeature, nullptr }; break;
        case Offer::nothing:     features = { nullptr }; break;
    }

    // A plug-in that needs a feature this host did not offer may fail to instantiate; that also
    // leaves the ports unset.
    instance = lilv_plugin_instantiate (plugin, sampleRate, features.data());

    if (instance == nullptr)
        return;

    auto* audioClass   = lilv_new_uri (world, LV2_CORE__AudioPort);
    auto* controlClass = lilv_new_uri (world, LV2_CORE__ControlPort);
    auto* inputClass   = lilv_new_uri (world, LV2_CORE__InputPort);
    auto* atomClass    = lilv_new_uri (world, LV2_ATOM__AtomPort);

    const auto numPorts = lilv_plugin_get_num_ports (plugin);
    std::vector<float> defaults (numPorts);
    // A port with no default reads back as NaN, which is stored as 0.
    lilv_plugin_get_port_ranges_float (plugin, nullptr, nullptr, defaults.data());
    ports.resize (numPorts);

    for (uint32_t i = 0; i < numPorts; ++i)
    {
        const auto* port = lilv_plugin_get_port_by_index (plugin, i);
        const auto isInput = lilv_port_is_a (plugin, port, inputClass);
        auto& p = ports[i];

        if (lilv_port_is_a (plugin, port, audioClass))
        {
            // Indices keep port order, so audio input c later takes input channel c.
            p.kind = isInput ? Port::Kind::audioIn : Port::Kind::audioOut;
            (isInput ? audioInputs : audioOutputs).push_back ((int) i);
        }
        else if (lilv_port_is_a (plugin, port, controlClass))
        {
            p.kind = isInput ? Port::Kind::controlIn : Port::Kind::controlOut;
            p.value = std::isnan (defaults[i]) ? 0.0f : defaults[i];
            // Each pointer stays valid because ports was sized before this loop and is never
            // resized afterwards.
            lilv_instance_connect_port (instance, i, &p.value);
        }
        else
        {
            p.kind = Port::Kind::other;

            // With several atom inputs, the one with the highest index is kept.
            if (isInput && lilv_port_is_a (plugin, port, atomClass))
                atomInput = (int) i;
        }
    }

    lilv_node_free (audioClass);
    lilv_node_free (controlClass);
    lilv_node_free (inputClass);
    lilv_node_free (atomClass);

    // Sized for the longest run when it comes: a host may name a maximum far beyond any run.
    audioBuffers.resize (numPorts);
    // Every audio port gets a one-sample buffer before activation, so none is left unconnected.
    connectAudio (1);

    if (activates)
    {
        lilv_instance_activate (instance);
        // isActive tells the destructor and reactivate whether a deactivate is owed; with
        // activates false the plug-in is never activated.
        isActive = true;
    }
}

Lv2Host::~Lv2Host()
{
    if (instance != nullptr)
    {
        if (isActive)
            lilv_instance_deactivate (instance);

        lilv_instance_free (instance);
    }

    lilv_world_free (world);
}

//==============================================================================
LV2_URID Lv2Host::map (LV2_URID_Map_Handle handle, const char* uri)
{
    auto& uris = static_cast<Lv2Host*> (handle)->uris;
    // A linear search that compares strings. Mapping a third distinct URI appends it and returns
    // 3, and mapping it again finds index 2 and returns 3 again, so 0 is never returned.
    const auto it = std::find (uris.begin(), uris.end(), uri);

    if (it != uris.end())
        return (LV2_URID) (it - uris.begin()) + 1;

    uris.emplace_back (uri);
    return (LV2_URID) uris.size();
}

const char* Lv2Host::unmap (LV2_URID_Unmap_Handle handle, LV2_URID urid)
{
    const auto& uris = static_cast<Lv2Host*> (handle)->uris;
    // Id 0 and ids above the count give null.
    return urid >= 1 && urid <= uris.size() ? uris[urid - 1].c_str() : nullptr;
}

int Lv2Host::findPort (const std::string& symbol) const
{
    auto* node = lilv_new_string (world, symbol.c_str());
    const auto* port = lilv_plugin_get_port_by_symbol (plugin, node);
    lilv_node_free (node);

    if (port == nullptr)
        return -1;

    const auto index = (int) lilv_port_get_index (plugin, port);
    const auto kind = ports[(size_t) index].kind;
    // Audio and atom symbols also give -1, so only control ports can be read, set, saved or
    // restored by symbol.
    return kind == Port::Kind::controlIn || kind == Port::Kind::controlOut ? index : -1;
}

bool Lv2Host::setControl (const std::string& symbol, float value)
{
    const auto index = findPort (symbol);

    // Output control ports are refused as well as unknown symbols.
    if (index < 0 || ports[(size_t) index].kind != Port::Kind::controlIn)
        return false;

    ports[(size_t) index].value = value;
    return true;
}

float Lv2Host::getControl (const std::string& symbol) const
{
    const auto index = findPort (symbol);
    // An unknown symbol reads as NaN, which a caller can tell apart from any real value.
    return index < 0 ? std::numeric_limits<float>::quiet_NaN() : ports[(size_t) index].value;
}

bool Lv2Host::sendPatchSet (const std::string& propertyUri, float value)
{
    if (atomInput < 0 || ! offersMap)
        return false;

    // 512 words, 4096 zeroed bytes, hold the one-event sequence; each call overwrites any message
    // not yet sent.
    atomBuffer.assign (512, 0);
    LV2_Atom_Forge forge;
    lv2_atom_forge_init (&forge, &mapFeatureData);
    lv2_atom_forge_set_buffer (&forge, reinterpret_cast<uint8_t*> (atomBuffer.data()), atomBuffer.size() * sizeof (uint64_t));

    LV2_Atom_Forge_Frame sequence, object;
    lv2_atom_forge_sequence_head (&forge, &sequence, 0);
    // The event sits at frame 0, so it applies from the start of the next run.
    lv2_atom_forge_frame_time (&forge, 0);
    lv2_atom_forge_object (&forge, &object, 0, map (this, LV2_PATCH__Set));
    lv2_atom_forge_key (&forge, map (this, LV2_PATCH__property));
    lv2_atom_forge_urid (&forge, map (this, propertyUri.c_str()));
    lv2_atom_forge_key (&forge, map (this, LV2_PATCH__value));
    lv2_atom_forge_float (&forge, value);
    lv2_atom_forge_pop (&forge, &object);
    lv2_atom_forge_pop (&forge, &sequence);

    // messagePending makes process disconnect this port again after a single run.
    lilv_instance_connect_port (instance, (uint32_t) atomInput, atomBuffer.data());
    messagePending = true;
    return true;
}

// Resizing can move a buffer, so every port is connected again after it.
void Lv2Host::connectAudio (size_t length)
{
    for (const auto* group : { &audioInputs, &audioOutputs })
    {
        for (auto i : *group)
        {
            audioBuffers[(size_t) i].resize (length);
            lilv_instance_connect_port (instance, (uint32_t) i, audioBuffers[(size_t) i].data());
        }
    }
}

//==============================================================================
juce::AudioBuffer<float> Lv2Host::process (const juce::AudioBuffer<float>& input, int blockLength)
{
    // Clamps the length into 1 to the maximum: with a maximum of 512, 1000 becomes 512 and 0
    // becomes 1.
    return process (input, std::vector<int> { juce::jlimit (1, std::max (1, maxBlockLength), blockLength) });
}

juce::AudioBuffer<float> Lv2Host::process (const juce::AudioBuffer<float>& input, const std::vector<int>& runLengths)
{
    // One channel for each audio output port, as long as the input.
    juce::AudioBuffer<float> output ((int) audioOutputs.size(), input.getNumSamples());
    process (input, output, runLengths);
    return output;
}

void Lv2Host::process (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output,
                       const std::vector<int>& runLengths)
{
    // runLengths must hold at least one length.
    const auto longestRun = *std::max_element (runLengths.begin(), runLengths.end());

    // Buffers grow only when a run is longer than any before; the first input buffer stands for
    // them all.
    if (! audioInputs.empty() && audioBuffers[(size_t) audioInputs.front()].size() < (size_t) longestRun)
        connectAudio ((size_t) longestRun);

    size_t run = 0;

    for (int start = 0; start < input.getNumSamples();)
    {
        // Lengths repeat in turn and the last run is cut to what remains: 1000 samples with runs
        // {333, 64} run as 333, 64, 333, 64, 206.
        const auto length = juce::jmin (runLengths[run++ % runLengths.size()], input.getNumSamples() - start);

        // With fewer input channels than audio inputs, the extra ports repeat the last channel, so
        // a mono input feeds both ports of a stereo plug-in.
        for (size_t c = 0; c < audioInputs.size(); ++c)
            std::copy_n (input.getReadPointer (juce::jmin ((int) c, input.getNumChannels() - 1), start), length,
                         audioBuffers[(size_t) audioInputs[c]].data());

        lilv_instance_run (instance, (uint32_t) length);

        if (messagePending)
        {
            // After the run that carried the message, the atom input is left unconnected again.
            lilv_instance_connect_port (instance, (uint32_t) atomInput, nullptr);
            messagePending = false;
        }

        // output must have at least one channel per audio output and as many samples as the input.
        for (size_t c = 0; c < audioOutputs.size(); ++c)
            output.copyFrom ((int) c, start, audioBuffers[(size_t) audioOutputs[c]].data(), length);

        start += length;
    }
}

void Lv2Host::reactivate()
{
    if (isActive)
        lilv_instance_deactivate (instance);

    // Activates even a plug-in that was never activated before.
    lilv_instance_activate (instance);
    isActive = true;
}

//==============================================================================
const void* Lv2Host::getPortValue (const char* symbol, void* userData, uint32_t* size, uint32_t* type)
{
    auto& self = *static_cast<Lv2Host*> (userData);
    const auto index = self.findPort (symbol);

    // An unknown or non-control symbol is reported with zero size and type and no value.
    if (index < 0)
    {
        *size = *type = 0;
        return nullptr;
    }

    *size = sizeof (float);
    *type = map (userData, LV2_ATOM__Float);
    return &self.ports[(size_t) index].value;
}

void Lv2Host::setPortValue (const char* symbol, void* userData, const void* value, uint32_t size, uint32_t type)
{
    auto& self = *static_cast<Lv2Host*> (userData);

    // Only a value the size of a float and typed as Float is applied, and setControl still ignores
    // output ports.
    if (size == sizeof (float) && type == map (userData, LV2_ATOM__Float))
    {
        float f;
        std::memcpy (&f, value, sizeof (f));
        self.setControl (symbol, f);
    }
}

std::string Lv2Host::saveState()
{
    // Port values come from getPortValue through this host, and the state is marked plain data and
    // portable.
    auto* state = lilv_state_new_from_instance (plugin, instance, &mapFeatureData, nullptr, nullptr, nullptr, nullptr,
                                                getPortValue, this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
                                                features.data());
    if (state == nullptr)
        return {};

    auto* text = lilv_state_to_string (world, &mapFeatureData, &unmapFeatureData, state, "urn:ombrix:test-state", nullptr);
    // Text that cannot be made gives an empty string, as a failed state does.
    std::string result (text != nullptr ? text : "");
    lilv_free (text);
    lilv_state_free (state);
    return result;
}

bool Lv2Host::restoreState (const std::string& text, bool restorePorts)
{
    auto* state = lilv_state_new_from_string (world, &mapFeatureData, text.c_str());

    if (state == nullptr)
        return false;

    // With restorePorts false no setter is passed, so the control ports keep their current values.
    lilv_state_restore (state, instance, restorePorts ? setPortValue : nullptr, this, 0, features.data());
    lilv_state_free (state);
    return true;
}
