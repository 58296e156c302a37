// libFuzzer target for the door a VST3 host uses to restore a project: any bytes handed to
// IComponent::setState of JUCE's real VST3 wrapper, compiled into this executable with the
// plug-in, must leave the plug-in answering. The state it writes afterwards must hold each
// parameter in range and on its step, and must load back to itself.
//
// One component serves every input, as one plug-in instance serves a host for a whole session.

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include "PluginProcessor.h"
#include "RawVst3Objects.h"
#include "SavedStateChecks.h"

extern "C" Steinberg::IPluginFactory* PLUGIN_API GetPluginFactory();

namespace
{
    using namespace Steinberg;
    using namespace SavedStateChecks;

    // Made once and never released: releasing them at exit would run after JUCE's own static
    // objects are gone.
    RawVst3::TestHost host;
    IPluginFactory* factory = nullptr;
    Vst::IComponent* component = nullptr;

    // Knows the parameters' ranges and steps; made once, like the component.
    QernoAudioProcessor* reference = nullptr;

    std::vector<char> saveState()
    {
        RawVst3::MemoryStream stream;
        require (component->getState (&stream) == kResultOk);
        return stream.bytes();
    }

    void loadState (std::vector<char> bytes)
    {
        RawVst3::MemoryStream stream (std::move (bytes));
        component->setState (&stream);
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    factory = GetPluginFactory();
    require (factory != nullptr);

    PClassInfo info {};
    require (factory->getClassInfo (0, &info) == kResultOk);
    require (factory->createInstance (info.cid, Vst::IComponent::iid, reinterpret_cast<void**> (&component)) == kResultOk);
    require (component->initialize (static_cast<Vst::IHostApplication*> (&host)) == kResultOk);
    reference = new QernoAudioProcessor();

    // The plug-in's own state, saved and loaded once, so that first-use allocations of JUCE's
    // shared objects are not taken for leaks.
    loadState (saveState());
    checkSavedValues (*reference, saveState());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // The wrapper itself refuses streams of 100 MB or more; the fuzzer's inputs are far smaller.
    loadState ({ reinterpret_cast<const char*> (data), reinterpret_cast<const char*> (data) + size });

    const auto saved = saveState();
    checkSavedValues (*reference, saved);

    loadState (saved);
    require (saveState() == saved, "the saved state loads back to itself", saved);
    return 0;
}
