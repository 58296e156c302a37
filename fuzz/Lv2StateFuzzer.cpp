// libFuzzer target for the door an LV2 host uses to restore a session or a preset: the state
// interface's restore of JUCE's real LV2 wrapper, compiled into this executable with the plug-in.
// The host's retrieve callback hands back the input under the keys the plug-in asks for, as the
// string a save writes or as another type, terminated or not, of the right size or a wrong one,
// or nothing at all; to an instance made with URID map, or to one made with no feature at all.
//
// Each input starts from settings of the instance's own, none at its default, so that an input
// shows its fault alone. The plug-in must keep valid values, change them only as the processor
// itself takes the block the text encodes when that text is one a save could have written, keep
// them otherwise, and save a state that restores to itself.
//
// An input is a header byte and the value:
//   bit 0      the instance made with no feature (it is asked only for the state string)
//   bits 1-2   the program key's answer: none, an atom:Int from the value's first 4 bytes,
//              those bytes as an atom:Float, or the whole value as an atom:Int of its size
//   bits 3-4   the state string's type: atom:String, atom:Chunk, atom:Int or atom:Path
//   bits 5-7   its shape: terminated (size counts the nul), not terminated (the buffer ends with
//              the text), size 0, missing, or a size that cuts the text in half

#include "PluginProcessor.h"
#include "SavedStateChecks.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <map>
#include <optional>
#include <string>

extern "C" const LV2_Descriptor* lv2_descriptor (uint32_t index);

namespace
{
    using namespace SavedStateChecks;

    const std::string stateKey = JucePlugin_LV2URI ":StateString";
    const std::string programKey = JucePlugin_LV2URI ":Program";

    // The host's URID map and unmap.
    std::vector<std::string> uris;

    LV2_URID map (LV2_URID_Map_Handle, const char* uri)
    {
        const auto it = std::find (uris.begin(), uris.end(), uri);

        if (it != uris.end())
            return (LV2_URID) (it - uris.begin()) + 1;

        uris.emplace_back (uri);
        return (LV2_URID) uris.size();
    }

    const char* unmap (LV2_URID_Unmap_Handle, LV2_URID urid)
    {
        return urid >= 1 && urid <= uris.size() ? uris[urid - 1].c_str() : nullptr;
    }

    LV2_URID_Map mapData { nullptr, map };
    LV2_URID_Unmap unmapData { nullptr, unmap };
    const LV2_Feature mapFeature { LV2_URID__map, &mapData }, unmapFeature { LV2_URID__unmap, &unmapData };
    const LV2_Feature* const hostFeatures[] { &mapFeature, &unmapFeature, nullptr };
    const LV2_Feature* const noFeatures[] { nullptr };

    struct Instance
    {
        LV2_Handle handle = nullptr;
        const LV2_Feature* const* features = nullptr;

        // Without URID map the keys and types are the plug-in's own URIDs; its first save shows
        // those of the state string.
        LV2_URID stateKeyUrid = 0, stringType = 0;
    };

    // Made once and never released, as in a host's long session: releasing them at exit would
    // run after JUCE's own static objects are gone.
    const LV2_Descriptor* descriptor = nullptr;
    const LV2_State_Interface* stateInterface = nullptr;
    Instance withMap, withNothing;
    std::string settingsText;

    // Follows each restore the way the processor alone takes the block, to tell what the
    // instance must hold afterwards.
    QernoAudioProcessor* reference = nullptr;

    //==========================================================================
    struct Stored
    {
        std::map<LV2_URID, std::string> values;
        LV2_URID type = 0;
        uint32_t flags = 0;
    };

    LV2_State_Status store (LV2_State_Handle handle, uint32_t key, const void* value, size_t size,
                            uint32_t type, uint32_t flags)
    {
        auto& stored = *static_cast<Stored*> (handle);
        stored.values[key].assign (static_cast<const char*> (value), size);
        stored.type = type;
        stored.flags = flags;
        return LV2_STATE_SUCCESS;
    }

    // The state text the instance saves: one value, a nul-terminated string, POD and portable.
    std::string saveText (Instance& instance)
    {
        Stored stored;
        require (stateInterface->save (instance.handle, store, &stored, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
                                       instance.features) == LV2_STATE_SUCCESS);
        require (stored.values.size() == 1);

        const auto& [key, value] = *stored.values.begin();
        require (! value.empty() && value.back() == '\0' && value.find ('\0') == value.size() - 1);
        require (stored.flags == (LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE));

        if (instance.features == hostFeatures)
            require (key == map (nullptr, stateKey.c_str()) && stored.type == map (nullptr, LV2_ATOM__String));

        instance.stateKeyUrid = key;
        instance.stringType = stored.type;
        return value.substr (0, value.size() - 1);
    }

    //==========================================================================
    // The block a text encodes, if it is exactly what a save writes: the block's size in decimal,
    // a dot, then the block six bits to a character.
    std::optional<juce::MemoryBlock> decodeSavedText (const std::string& text)
    {
        static const std::string alphabet = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

        const auto dot = text.find ('.');

        if (dot == std::string::npos || dot == 0 || dot > 9 || text.find_first_not_of ("0123456789") != dot)
            return {};

        const auto size = (size_t) std::stoul (text.substr (0, dot));

        if (size > text.size())
            return {};

        juce::MemoryBlock block (size, true);
        size_t bit = 0;

        for (auto i = dot + 1; i < text.size(); ++i, bit += 6)
        {
            const auto digit = alphabet.find (text[i]);

            if (digit == std::string::npos)
                return {};

            block.setBitRange (bit, 6, (int) digit);
        }

        if (block.toBase64Encoding().toStdString() != text)
            return {};

        return block;
    }

    std::vector<char> bytesOf (const juce::MemoryBlock& block)
    {
        return { static_cast<const char*> (block.getData()), static_cast<const char*> (block.getData()) + block.getSize() };
    }

    std::vector<char> savedBlock (Instance& instance)
    {
        const auto decoded = decodeSavedText (saveText (instance));
        require (decoded.has_value());
        return bytesOf (*decoded);
    }

    //==========================================================================
    // What the host's retrieve callback hands back for one key.
    struct Answer
    {
        std::vector<char> buffer;     // sized exactly, so that reading past it is caught
        size_t size = 0;
        LV2_URID type = 0;
        bool present = false;
    };

    struct Retrieval
    {
        Instance& instance;
        Answer state, program;
    };

    const void* retrieve (LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags)
    {
        auto& retrieval = *static_cast<Retrieval*> (handle);
        const auto* answer = key == retrieval.instance.stateKeyUrid ? &retrieval.state
                           : retrieval.instance.features == hostFeatures && key == map (nullptr, programKey.c_str())
                               ? &retrieval.program
                               : nullptr;

        if (answer == nullptr || ! answer->present)
            return nullptr;

        *size = answer->size;
        *type = answer->type;
        *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
        return answer->buffer.data();
    }

    void restore (Retrieval& retrieval)
    {
        stateInterface->restore (retrieval.instance.handle, retrieve, &retrieval,
                                 LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, retrieval.instance.features);
    }

    Answer stringAnswer (const std::string& text, LV2_URID type)
    {
        Answer answer { { text.begin(), text.end() }, text.size() + 1, type, true };
        answer.buffer.push_back ('\0');
        return answer;
    }

    Instance makeInstance (const LV2_Feature* const* features)
    {
        Instance instance { descriptor->instantiate (descriptor, 48000.0, "", features), features };
        require (instance.handle != nullptr);
        saveText (instance);
        return instance;
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The stereo plug-in: the mono one beside it is the same processor with the same state code.
    descriptor = lv2_descriptor (0);
    require (descriptor != nullptr && std::string (descriptor->URI) == JucePlugin_LV2URI);
    stateInterface = static_cast<const LV2_State_Interface*> (descriptor->extension_data (LV2_STATE__interface));
    require (stateInterface != nullptr);

    withMap = makeInstance (hostFeatures);
    withNothing = makeInstance (noFeatures);
    reference = new QernoAudioProcessor();

    // The settings each input starts from: every parameter at the end of its range away from
    // its default.
    for (auto* parameter : reference->getParameters())
        parameter->setValueNotifyingHost (parameter->getDefaultValue() < 0.5f ? 1.0f : 0.0f);

    juce::MemoryBlock settings;
    reference->getStateInformation (settings);
    settingsText = settings.toBase64Encoding().toStdString();

    // Restored once here, so that first-use allocations of JUCE's shared objects are not taken
    // for leaks.
    for (auto* instance : { &withMap, &withNothing })
    {
        Retrieval own { *instance, stringAnswer (settingsText, instance->stringType), {} };
        restore (own);
        require (saveText (*instance) == settingsText);
    }

    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    const auto header = data[0];
    const std::string value (reinterpret_cast<const char*> (data) + 1, size - 1);
    auto& instance = (header & 1) != 0 ? withNothing : withMap;

    Retrieval settings { instance, stringAnswer (settingsText, instance.stringType), {} };
    restore (settings);

    // Without URID map the wrong types are URIDs next to the plug-in's own atom:String.
    const auto otherType = [&] (const char* uri, LV2_URID offset)
    {
        return instance.features == hostFeatures ? map (nullptr, uri) : instance.stringType + offset;
    };

    Retrieval retrieval { instance, {}, {} };
    const std::vector<char> bytes (value.begin(), value.end());
    const std::vector<char> firstFour (value.begin(), value.begin() + (long) std::min<size_t> (4, value.size()));

    if (instance.features == hostFeatures)
    {
        switch ((header >> 1) & 3)
        {
            case 1:  retrieval.program = { firstFour, 4, map (nullptr, LV2_ATOM__Int), value.size() >= 4 }; break;
            case 2:  retrieval.program = { firstFour, 4, map (nullptr, LV2_ATOM__Float), value.size() >= 4 }; break;
            case 3:  retrieval.program = { bytes, bytes.size(), map (nullptr, LV2_ATOM__Int), true }; break;
            default: break;
        }
    }

    const LV2_URID stateTypes[] { instance.stringType, otherType (LV2_ATOM__Chunk, 1),
                                  otherType (LV2_ATOM__Int, 2), otherType (LV2_ATOM__Path, 3) };
    const auto stateType = stateTypes[(header >> 3) & 3];

    switch (header >> 5)
    {
        case 1:  retrieval.state = { bytes, bytes.size(), stateType, true }; break;
        case 2:  retrieval.state = { bytes, 0, stateType, true }; break;
        case 3:  break;
        case 4:  retrieval.state = stringAnswer (value, stateType); retrieval.state.size = value.size() / 2; break;
        default: retrieval.state = stringAnswer (value, stateType); break;
    }

    // What the instance must hold afterwards: its settings, unless the program key is taken
    // (a well-formed atom:Int) or the string is one a save could have written.
    const auto before = savedBlock (instance);
    reference->setStateInformation (before.data(), (int) before.size());

    if (retrieval.program.present && retrieval.program.type == map (nullptr, LV2_ATOM__Int) && retrieval.program.size == 4)
    {
        reference->setCurrentProgram (juce::readUnaligned<int32_t> (retrieval.program.buffer.data()));
    }
    else if (retrieval.state.present && stateType == instance.stringType && ! retrieval.state.buffer.empty())
    {
        // The text ends at a nul or at the size, whichever comes first.
        std::string text (retrieval.state.buffer.begin(), retrieval.state.buffer.begin() + (long) retrieval.state.size);
        text = text.c_str();

        if (const auto block = decodeSavedText (text))
            reference->setStateInformation (block->getData(), (int) block->getSize());
    }

    juce::MemoryBlock expected;
    reference->getStateInformation (expected);

    restore (retrieval);

    const auto text = saveText (instance);
    const auto saved = savedBlock (instance);
    checkSavedValues (*reference, saved);
    require (saved == bytesOf (expected), "the instance holds what it held, or what the restored state says", saved);

    Retrieval again { instance, stringAnswer (text, instance.stringType), {} };
    restore (again);
    require (saveText (instance) == text, "the saved state restores to itself", saved);
    return 0;
}
