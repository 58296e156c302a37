// JUCE's VST3 hosting, compiled on its own on top of the plug-in's shared code, whose JUCE build
// hosts nothing: a test can then load the built module beside the processor it was built from,
// with the processor compiled only once.

#define JUCE_CORE_INCLUDE_NATIVE_HEADERS 1
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_processors/utilities/juce_FlagCache.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/utsname.h>
#undef KeyPress

namespace juce
{
    // The hosting code expects this from the module's own source file, which it normally lives in.
    template <typename Callback>
    void callOnMessageThread (Callback&& callback)
    {
        if (MessageManager::getInstance()->existsAndIsLockedByCurrentThread())
        {
            callback();
            return;
        }

        WaitableEvent done;
        MessageManager::callAsync ([&callback, &done]
                                   {
                                       callback();
                                       done.signal();
                                   });
        done.wait();
    }
}

#include <juce_audio_processors/format_types/juce_VST3PluginFormat.cpp>
