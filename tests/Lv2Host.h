#pragma once

#include <lilv/lilv.h>
#include <lv2/options/options.h>

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <string>
#include <vector>

/**
    A small LV2 host on lilv that gives a plug-in what real hosts give. Offering everything, it
    gives URID map and unmap, options with the block lengths and the sample rate, and a bounded
    block length, as PipeWire's filter-chain does; it can also offer only URID map (as most other
    Linux hosts do) or nothing at all (as lv2apply does), and run the plug-in without ever
    activating it. Like PipeWire's filter-chain it connects only the audio and control ports; the
    atom input only for the one block that carries a message, the atom output never.

    One instance of the plug-in whose URI is given, from the bundle folder given, with its control
    ports at their defaults until set.
*/
class Lv2Host
{
public:
    enum class Offer { everything, uridMapOnly, nothing };

    /** maxBlockLength is the bound the host offers with everything; otherwise it names none. */
    Lv2Host (const std::string& bundlePath, const std::string& pluginUri, double sampleRate, int maxBlockLength,
             Offer offer = Offer::everything, bool activates = true);
    ~Lv2Host();

    bool isLoaded() const noexcept    { return instance != nullptr; }

    /** Sets the input control port with this symbol; false if there is none. */
    bool setControl (const std::string& symbol, float value);

    /** The value of the control port with this symbol, input or output. */
    float getControl (const std::string& symbol) const;

    /** Sends a patch:Set of the property to this value with the next block, as hosts that
        show lv2:Parameter properties do; false if the plug-in has no atom input or the host
        offers no URID map to build the message with. */
    bool sendPatchSet (const std::string& propertyUri, float value);

    /** Runs the input through the plug-in in blocks of the given length (at most the maximum). */
    juce::AudioBuffer<float> process (const juce::AudioBuffer<float>& input, int blockLength);

    /** Runs the input through the plug-in in runs of these lengths, taken in turn and over again,
        whatever the maximum, as hosts without a bounded block length may. */
    juce::AudioBuffer<float> process (const juce::AudioBuffer<float>& input, const std::vector<int>& runLengths);

    /** The same into an output the caller holds (as long as the input); the host allocates
        nothing once it has run the longest of these runs. */
    void process (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output,
                  const std::vector<int>& runLengths);

    /** Deactivates and activates the plug-in, as hosts do around a pause. */
    void reactivate();

    /** The plug-in's state with its control port values, as a host saves it in a session. */
    std::string saveState();

    /** Restores a saved state; with restorePorts false only the plug-in's own state, as hosts
        that keep port values elsewhere do. */
    bool restoreState (const std::string& state, bool restorePorts);

private:
    struct Port
    {
        enum class Kind { audioIn, audioOut, controlIn, controlOut, other } kind;
        float value = 0.0f;
    };

    static LV2_URID map (LV2_URID_Map_Handle, const char* uri);
    static const char* unmap (LV2_URID_Unmap_Handle, LV2_URID urid);
    static const void* getPortValue (const char* symbol, void* userData, uint32_t* size, uint32_t* type);
    static void setPortValue (const char* symbol, void* userData, const void* value, uint32_t size, uint32_t type);

    int findPort (const std::string& symbol) const;
    void connectAudio (size_t length);

    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;

    LV2_URID_Map mapFeatureData { this, map };
    LV2_URID_Unmap unmapFeatureData { this, unmap };
    std::vector<std::string> uris;

    int32_t minBlockLength = 1, maxBlockLength, sequenceSize = 32768;
    float optionSampleRate;
    std::vector<LV2_Options_Option> options;
    LV2_Feature mapFeature, unmapFeature, optionsFeature, boundedFeature;
    std::vector<const LV2_Feature*> features;
    bool offersMap, isActive = false;

    std::vector<Port> ports;
    std::vector<int> audioInputs, audioOutputs;
    int atomInput = -1;
    std::vector<uint64_t> atomBuffer;   // 64-bit words: atoms are 8-byte aligned
    bool messagePending = false;
    std::vector<std::vector<float>> audioBuffers;

    JUCE_DECLARE_NON_COPYABLE (Lv2Host)
};
