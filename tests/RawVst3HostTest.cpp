// Loads the built .vst3 bundle the way a host does, through the VST3 SDK's interfaces alone and
// without any hosting framework in between, and checks what a host reads when it scans the
// module, creates the plug-in and asks for its window.

// This file, and only this one, defines the IDs of the interfaces that it includes.
#define INIT_CLASS_IID

#include <gtest/gtest.h>

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/iplugincompatibility.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/base/smartpointer.h>
#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>
#include <pluginterfaces/vst/ivstunits.h>
#include <public.sdk/source/vst/moduleinfo/moduleinfoparser.h>

#include "AllocationCount.h"
#include "RawVst3Objects.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/utsname.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

using namespace Steinberg;
using namespace RawVst3;

//==============================================================================
// Every allocation (AllocationCount.cpp) and mutex lock in this process passes through here. Only
// those made on a thread inside IAudioProcessor::process are counted, with the longest time spent
// waiting for a lock; the module's calls reach these definitions because the executable exports
// them.
namespace
{
    using allocationcount::allocationsCounted;
    using allocationcount::countingThisThread;

    // Number of pthread_mutex_lock calls made on counting threads since the last resetCounters.
    // Increments are relaxed because only the total matters, and it is read once the counted calls
    // have returned or their thread has been joined.
    std::atomic<long> locksCounted { 0 };
    // Largest single wait seen on a counting thread, in nanoseconds. It is only ever raised, by
    // the compare-exchange loop in pthread_mutex_lock.
    std::atomic<long> longestLockWaitNanoseconds { 0 };

    // Monotonic clock in nanoseconds. CLOCK_MONOTONIC is unaffected by changes to the wall clock,
    // so a lock wait measured with it cannot jump backwards. Example: 2 s and 500 ns give
    // 2000000500.
    long nanosecondsNow() noexcept
    {
        timespec now {};
        clock_gettime (CLOCK_MONOTONIC, &now);
        return now.tv_sec * 1000000000L + now.tv_nsec;
    }

    using ScopedProcessCount = allocationcount::ScopedCount;
}

// With C linkage the definition below takes the C library's name pthread_mutex_lock, so the loaded
// module's lock calls land here too.
extern "C"
{
    // The symbol-version directive binds this name to the C library's own lock function. That lets
    // the override reach the real lock without calling itself.
    int ombrixRealMutexLock (pthread_mutex_t*);
    __asm__ (".symver ombrixRealMutexLock, __pthread_mutex_lock@GLIBC_2.2.5");

    // Threads that are not counting pay only the thread-local check. On a counting thread the call
    // is counted and timed around the real lock. Either way the real lock's result is returned
    // unchanged, so callers behave as they would without this definition.
    int pthread_mutex_lock (pthread_mutex_t* mutex)
    {
        if (! countingThisThread)
            return ombrixRealMutexLock (mutex);

        // Counted before the real lock is taken, so a call that blocks is included even while it
        // waits.
        locksCounted.fetch_add (1, std::memory_order_relaxed);
        const auto start = nanosecondsNow();
        const auto result = ombrixRealMutexLock (mutex);
        const auto waited = nanosecondsNow() - start;

        // Lock-free maximum: on failure compare_exchange_weak reloads 'longest', so the loop ends
        // when this wait is stored or once another thread has stored one at least as long.
        // Example: 300 stored and 500 waited stores 500. If another thread stores 700 first, the
        // reload makes 500 > 700 false and the loop stops.
        for (auto longest = longestLockWaitNanoseconds.load(); waited > longest;)
            if (longestLockWaitNanoseconds.compare_exchange_weak (longest, waited))
                break;

        return result;
    }
}

namespace
{
    // The bundle directory, from which modulePath and the moduleinfo test build their paths. The
    // state fixtures lie in the vst3-state folder of the test data directory.
    const std::string bundlePath = OMBRIX_VST3_BUNDLE;
    const std::string stateDataDir = std::string (OMBRIX_TEST_DATA_DIR) + "/vst3-state";

    // Where the VST3 bundle layout puts the binary for this machine: Contents/<arch>-linux/<name>.so
    std::string modulePath()
    {
        // uname's machine field names the processor architecture, for example x86_64, which goes
        // in front of "-linux" in the folder name.
        utsname machine {};
        uname (&machine);

        // Example: "/x/Foo.vst3" gives bundleName "Foo.vst3", stem "Foo" and
        // "/x/Foo.vst3/Contents/x86_64-linux/Foo.so". With no '/' in the path, npos + 1 wraps to 0
        // and the whole path is taken as the name.
        const auto bundleName = bundlePath.substr (bundlePath.find_last_of ('/') + 1);
        const auto stem = bundleName.substr (0, bundleName.rfind (".vst3"));
        return bundlePath + "/Contents/" + machine.machine + "-linux/" + stem + ".so";
    }

    // Encodes a zero-terminated string of 16-bit units as UTF-8, so that the wide names the
    // plug-in returns can be compared with narrow string literals.
    std::string toUtf8 (const Vst::TChar* text)
    {
        std::string result;

        for (; *text != 0; ++text)
        {
            // Each unit is encoded on its own as a code point: below 0x80 it takes one byte, below
            // 0x800 two bytes, otherwise three. Example: 0xE9 becomes 0xC3 0xA9, since 0xC0 |
            // (0xE9 >> 6) = 0xC3 and 0x80 | (0xE9 & 0x3F) = 0xA9.
            const auto c = (uint32) *text;

            if (c < 0x80)
            {
                result += (char) c;
            }
            else if (c < 0x800)
            {
                result += (char) (0xc0 | (c >> 6));
                result += (char) (0x80 | (c & 0x3f));
            }
            else
            {
                result += (char) (0xe0 | (c >> 12));
                result += (char) (0x80 | ((c >> 6) & 0x3f));
                result += (char) (0x80 | (c & 0x3f));
            }
        }

        return result;
    }

    // Writes the 16 bytes of an ID as 32 uppercase hex digits, high nibble first. IDs then compare
    // as strings and a failed comparison prints readably. The uint8 cast keeps a negative char
    // from indexing outside the digit table.
    std::string toHex (const TUID id)
    {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string result;

        for (int i = 0; i < 16; ++i)
        {
            result += digits[((uint8) id[i]) >> 4];
            result += digits[((uint8) id[i]) & 0xf];
        }

        return result;
    }

    // Uppercases byte by byte so that hex IDs compare with toHex output whatever the case of their
    // letters. The unsigned char parameter keeps toupper's argument in range for bytes above 0x7F.
    std::string upper (std::string text)
    {
        std::transform (text.begin(), text.end(), text.begin(), [] (unsigned char c) { return (char) std::toupper (c); });
        return text;
    }

    // The framework's class IDs: a fixed word, a fixed word per class, then the manufacturer code
    // and the plug-in code, each word most significant byte first.
    std::string frameworkClassId (uint32 classWord, const char* manufacturerCode, const char* pluginCode)
    {
        // Byte b of each word is the word shifted right by 24, 16, 8, then 0 bits. Example: a
        // classWord of 0x12345678 fills bytes 4 to 7 with 0x12, 0x34, 0x56, 0x78. memcpy takes
        // exactly four chars of each code, so both codes must be at least four bytes long.
        TUID id {};
        const uint32 words[] = { 0xABCDEF01, classWord };

        for (int w = 0; w < 2; ++w)
            for (int b = 0; b < 4; ++b)
                id[4 * w + b] = (char) ((words[w] >> (24 - 8 * b)) & 0xff);

        std::memcpy (id + 8, manufacturerCode, 4);
        std::memcpy (id + 12, pluginCode, 4);
        return toHex (id);
    }

    // What a host sees as the VST3 ID of a parameter: the ID string's 31-bit hash.
    Vst::ParamID parameterIdHash (std::string_view parameterId)
    {
        // Unsigned arithmetic wraps modulo 2^32, and the final mask clears the top bit, so the
        // result fits in 31 bits. Example: "ab" gives 31 × 97 + 98 = 3105.
        uint32 hash = 0;

        for (const auto c : parameterId)
            hash = 31 * hash + (uint32) (unsigned char) c;

        return hash & 0x7fffffff;
    }

    // Splits on '|' into the list form that moduleinfo.json uses for subcategories. "Fx" gives
    // {"Fx"}. An empty string gives an empty vector, because the first getline already fails. A
    // trailing '|' adds no empty last part.
    std::vector<std::string> splitSubCategories (const std::string& joined)
    {
        std::vector<std::string> result;
        std::stringstream stream (joined);

        for (std::string part; std::getline (stream, part, '|');)
            result.push_back (part);

        return result;
    }

    //==============================================================================
    enum ClassIndex
    {
        // The enumerators are passed straight to the factory as class indices. Their order must
        // therefore match the factory's class order and the rows of expectedClasses.
        componentClass,
        controllerClass,
        compatibilityClass
    };

    // One row per factory class: the category and subcategory text the factory must report, and
    // the class word that frameworkClassId places in bytes 4 to 7 of the expected ID.
    struct ExpectedClass
    {
        const char* category;
        const char* subCategories;
        uint32 classWord;
    };

    // Row i describes factory class i, as ClassIndex numbers them.
    constexpr ExpectedClass expectedClasses[] {
        { "Audio Module Class",         "Fx", 0x9182FAEB },
        { "Component Controller Class", "Fx", 0x1234ABCD },
        { "Plugin Compatibility Class", "",   0xC0DEF00D }
    };

    //==============================================================================
    class RawVst3Host : public ::testing::Test
    {
    public:
        // Loads the module once for the whole suite. RTLD_NOW resolves every symbol at once, so an
        // unresolved import fails here. ModuleEntry runs before GetPluginFactory, and the host
        // context reaches the factory before any instance is created. A failed ASSERT returns
        // early and leaves factory null, which SetUp then reports in every test.
        static void SetUpTestSuite()
        {
            library = dlopen (modulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE (library, nullptr) << dlerror();

            const auto moduleEntry = reinterpret_cast<bool (*) (void*)> (dlsym (library, "ModuleEntry"));
            const auto getFactory = reinterpret_cast<IPluginFactory* (*)()> (dlsym (library, "GetPluginFactory"));
            ASSERT_NE (moduleEntry, nullptr);
            ASSERT_NE (getFactory, nullptr);
            ASSERT_NE (dlsym (library, "ModuleExit"), nullptr);
            ASSERT_TRUE (moduleEntry (library));

            // owned adopts the reference GetPluginFactory hands back instead of adding one.
            // Setting factory to null in TearDownTestSuite then releases it.
            factory = owned (getFactory());
            ASSERT_TRUE (factory);

            // FUnknownPtr asks the factory through queryInterface and stays null if the factory
            // does not implement IPluginFactory3.
            FUnknownPtr<IPluginFactory3> factory3 (factory);
            ASSERT_TRUE (factory3);
            EXPECT_EQ (factory3->setHostContext (static_cast<Vst::IHostApplication*> (&host)), kResultTrue);
        }

        // The factory is released before ModuleExit and dlclose, since its code lives in the
        // module. ModuleExit is looked up again here because only the library handle was kept.
        static void TearDownTestSuite()
        {
            factory = nullptr;

            if (library == nullptr)
                return;

            const auto moduleExit = reinterpret_cast<bool (*)()> (dlsym (library, "ModuleExit"));
            EXPECT_TRUE (moduleExit());
            EXPECT_EQ (dlclose (library), 0);
            library = nullptr;
        }

    protected:
        // Stops each test at once when the suite set-up failed, so no test body touches a null
        // factory.
        void SetUp() override
        {
            ASSERT_TRUE (factory) << "the module did not load";
        }

        // Returns the extended info of factory class 'index'. If the call fails, the failure is
        // recorded and the zero-initialised info is still returned, so the caller's checks then
        // fail on its fields.
        static PClassInfo2 classInfo (int index)
        {
            PClassInfo2 info {};
            FUnknownPtr<IPluginFactory2> factory2 (factory);
            EXPECT_EQ (factory2->getClassInfo2 (index, &info), kResultOk);
            return info;
        }

        // Takes the class ID by index and creates the object through the interface's iid. owned
        // adopts the reference createInstance returns. If creation fails the result is null, and
        // callers check it with ASSERT_TRUE.
        template <typename Interface>
        static IPtr<Interface> create (ClassIndex index)
        {
            Interface* object = nullptr;
            const auto info = classInfo (index);
            EXPECT_EQ (factory->createInstance (info.cid, Interface::iid, reinterpret_cast<void**> (&object)), kResultOk);
            return owned (object);
        }

        // A component and its controller, initialised and connected as a host does.
        struct Instance
        {
            // Steps follow a host's order: create both objects, initialise each with the shared
            // host, connect them both ways, then copy the component's state into the controller.
            // The controller's parameters thereby start from the component's values. If either
            // object failed to be created, the constructor does nothing further.
            Instance()
                : component (create<Vst::IComponent> (componentClass)),
                  controller (create<Vst::IEditController> (controllerClass))
            {
                if (! component || ! controller)
                    return;

                EXPECT_EQ (component->initialize (static_cast<Vst::IHostApplication*> (&host)), kResultOk);
                EXPECT_EQ (controller->initialize (static_cast<Vst::IHostApplication*> (&host)), kResultOk);

                // Assigning to an FUnknownPtr queries for IConnectionPoint. If either side lacks
                // it, both stay unconnected and the destructor skips the disconnect.
                componentConnection = component;
                controllerConnection = controller;

                if (componentConnection && controllerConnection)
                {
                    componentConnection->connect (controllerConnection);
                    controllerConnection->connect (componentConnection);
                }

                // getState leaves the stream's position at its end. The seek back to 0 lets
                // setComponentState read from the first byte.
                MemoryStream state;
                EXPECT_EQ (component->getState (&state), kResultOk);
                state.seek (0, IBStream::kIBSeekSet, nullptr);
                EXPECT_EQ (controller->setComponentState (&state), kResultOk);
            }

            // Undoes the constructor in reverse: disconnect both ways, terminate the controller,
            // then the component. Each terminate is guarded separately, because either object may
            // be null.
            ~Instance()
            {
                if (componentConnection && controllerConnection)
                {
                    componentConnection->disconnect (controllerConnection);
                    controllerConnection->disconnect (componentConnection);
                }

                if (controller)
                    controller->terminate();

                if (component)
                    component->terminate();
            }

            IPtr<Vst::IComponent> component;
            IPtr<Vst::IEditController> controller;
            // Null when the object does not implement IConnectionPoint. These are declared after
            // component and controller, so they are released before them.
            FUnknownPtr<Vst::IConnectionPoint> componentConnection, controllerConnection;
        };

        // Shared by every test in the suite. host is a static, so it outlives every instance and
        // every factory call it is handed to.
        static inline void* library = nullptr;
        static inline IPtr<IPluginFactory> factory;
        static inline TestHost host;
    };

    //==============================================================================
    TEST_F (RawVst3Host, FactoryInfoNamesTheVendorAndOnlyTheUnicodeFlag)
    {
        // Checking the flags both as the number 16 and as kUnicode means any further flag bit
        // fails the test.
        PFactoryInfo info {};
        ASSERT_EQ (factory->getFactoryInfo (&info), kResultOk);

        EXPECT_STREQ (info.vendor, "Tessaly");
        EXPECT_STREQ (info.url, "https://tessaly.audio");
        EXPECT_STREQ (info.email, "support@tessaly.audio");
        EXPECT_EQ (info.flags, 16);
        EXPECT_EQ (info.flags, PFactoryInfo::kUnicode);
    }

    TEST_F (RawVst3Host, ThreeClassesInOrderWithTheirIdentity)
    {
        // Exactly three classes. Each is checked against its row of expectedClasses and must
        // report the same name, vendor, version and SDK version.
        ASSERT_EQ (factory->countClasses(), 3);
        FUnknownPtr<IPluginFactory3> factory3 (factory);
        ASSERT_TRUE (factory3);

        for (int i = 0; i < 3; ++i)
        {
            SCOPED_TRACE (expectedClasses[i].category);
            const auto info = classInfo (i);

            EXPECT_STREQ (info.category, expectedClasses[i].category);
            EXPECT_STREQ (info.subCategories, expectedClasses[i].subCategories);
            EXPECT_STREQ (info.name, "Ombrix Noise Suppressor");
            EXPECT_STREQ (info.vendor, "Tessaly");
            EXPECT_STREQ (info.version, "1.3.0");
            EXPECT_STREQ (info.sdkVersion, "VST 3.7.12");
            EXPECT_EQ (info.cardinality, 0x7FFFFFFF);
            EXPECT_EQ (info.classFlags, 0u);

            // Both codes sit in every class ID, so changing either one changes all three.
            EXPECT_EQ (toHex (info.cid), frameworkClassId (expectedClasses[i].classWord, "Tsly", "Obxn"));

            // The expected ID is rebuilt with one character changed in either code. Each such
            // variant must differ from the actual ID, so the test shows that both codes feed into
            // it.
            for (const auto& [manufacturerCode, pluginCode] : { std::pair { "Tslz", "Obxn" }, std::pair { "Tsly", "Obxm" } })
                EXPECT_NE (toHex (info.cid), frameworkClassId (expectedClasses[i].classWord, manufacturerCode, pluginCode));

            // The Unicode info must describe the same class as the narrow info. Its wide name,
            // vendor, version and SDK version are converted with toUtf8, while category and
            // subCategories are narrow in both.
            PClassInfoW wide {};
            ASSERT_EQ (factory3->getClassInfoUnicode (i, &wide), kResultOk);
            EXPECT_EQ (toHex (wide.cid), toHex (info.cid));
            EXPECT_STREQ (wide.category, info.category);
            EXPECT_STREQ (wide.subCategories, info.subCategories);
            EXPECT_EQ (toUtf8 (wide.name), info.name);
            EXPECT_EQ (toUtf8 (wide.vendor), info.vendor);
            EXPECT_EQ (toUtf8 (wide.version), info.version);
            EXPECT_EQ (toUtf8 (wide.sdkVersion), info.sdkVersion);
            EXPECT_EQ (wide.classFlags, info.classFlags);
        }
    }

    TEST_F (RawVst3Host, ComponentHasOneAudioBusEachWayAndNoEventBus)
    {
        Instance instance;
        ASSERT_TRUE (instance.component);
        auto& component = *instance.component;

        // Audio buses only, one each way, with no event buses in either direction.
        EXPECT_EQ (component.getBusCount (Vst::kAudio, Vst::kInput), 1);
        EXPECT_EQ (component.getBusCount (Vst::kAudio, Vst::kOutput), 1);
        EXPECT_EQ (component.getBusCount (Vst::kEvent, Vst::kInput), 0);
        EXPECT_EQ (component.getBusCount (Vst::kEvent, Vst::kOutput), 0);

        const struct { Vst::BusDirection direction; const char* name; } buses[] {
            { Vst::kInput, "Input" },
            { Vst::kOutput, "Output" }
        };

        for (const auto& bus : buses)
        {
            // Each bus is the main stereo bus named "Input" or "Output", read at index 0 of its
            // direction.
            Vst::BusInfo info {};
            ASSERT_EQ (component.getBusInfo (Vst::kAudio, bus.direction, 0, info), kResultOk);
            EXPECT_EQ (toUtf8 (info.name), bus.name);
            EXPECT_EQ (info.channelCount, 2);
            EXPECT_EQ (info.busType, Vst::kMain);
        }

        // The component must name, as its controller, the factory's second class, which is the one
        // Instance creates as the controller.
        TUID controllerId {};
        ASSERT_EQ (component.getControllerClassId (controllerId), kResultOk);
        EXPECT_EQ (toHex (controllerId), toHex (classInfo (controllerClass).cid));
    }

    TEST_F (RawVst3Host, ProcessesOnly32BitSamplesAndReportsItsLatencyOnceActive)
    {
        Instance instance;
        FUnknownPtr<Vst::IAudioProcessor> processor (instance.component);
        ASSERT_TRUE (processor);

        // Only 32-bit samples are accepted; asking about 64-bit must return kResultFalse.
        EXPECT_EQ (processor->canProcessSampleSize (Vst::kSample32), kResultTrue);
        EXPECT_EQ (processor->canProcessSampleSize (Vst::kSample64), kResultFalse);

        // A set-up for 64-bit samples must be refused. The 32-bit set-up that follows then shows
        // that the refusal left the processor able to accept a valid one.
        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample64, 512, 48000.0 };
        EXPECT_NE (processor->setupProcessing (setup), kResultOk);

        // The tail is only meaningful once the sample rate is known.
        setup.symbolicSampleSize = Vst::kSample32;
        ASSERT_EQ (processor->setupProcessing (setup), kResultOk);
        // Before activation the latency reads 0, whatever the set-up.
        EXPECT_EQ (processor->getLatencySamples(), 0u);
        EXPECT_EQ (processor->getTailSamples(), Vst::kNoTail);

        // Activation prepares the processor for the setup's rate: 2 + 480 + 960 + 2, whatever the
        // block size.
        ASSERT_EQ (instance.component->setActive (true), kResultOk);
        EXPECT_EQ (processor->getLatencySamples(), 1444u);
        EXPECT_EQ (processor->getTailSamples(), Vst::kNoTail);
        // Deactivation must also succeed, leaving the instance clean for the destructor.
        EXPECT_EQ (instance.component->setActive (false), kResultOk);
    }

    TEST_F (RawVst3Host, ComponentStateIsTheXmlEnvelopeFollowedByThePrivateDataTrailer)
    {
        Instance instance;
        ASSERT_TRUE (instance.component);

        MemoryStream state;
        ASSERT_EQ (instance.component->getState (&state), kResultOk);
        const auto bytes = state.text();

        // The state must start with a 4-byte marker, contain the PARAMETERS element, and end with
        // this 15-byte identifier. The size check guarantees that both substr calls stay inside
        // the bytes.
        static constexpr std::string_view trailer = "JUCEPrivateData";
        ASSERT_GT (bytes.size(), trailer.size() + 4);
        EXPECT_EQ (bytes.substr (0, 4), "VC2!");
        EXPECT_NE (bytes.find ("<PARAMETERS"), std::string::npos);
        EXPECT_EQ (bytes.substr (bytes.size() - trailer.size()), trailer);
    }

    TEST_F (RawVst3Host, ControllerHasTheFourParametersThenBypassWithStableIds)
    {
        Instance instance;
        ASSERT_TRUE (instance.controller);
        auto& controller = *instance.controller;

        // The first four IDs are the hashes of their string IDs, as a host sees them. Bypass has a
        // fixed number instead, and it alone carries kIsBypass. Index i of the controller must
        // give row i.
        const struct { const char* title; Vst::ParamID id; int32 flags; } expected[] {
            { "Clean",  parameterIdHash ("clean"),  Vst::ParameterInfo::kCanAutomate },
            { "Speed",  parameterIdHash ("speed"),  Vst::ParameterInfo::kCanAutomate },
            { "Filter", parameterIdHash ("filter"), Vst::ParameterInfo::kCanAutomate },
            { "Mono",   parameterIdHash ("mono"),   Vst::ParameterInfo::kCanAutomate },
            { "Bypass", 0x62797073,                 Vst::ParameterInfo::kCanAutomate | Vst::ParameterInfo::kIsBypass }
        };

        ASSERT_EQ (controller.getParameterCount(), 5);

        for (int i = 0; i < 5; ++i)
        {
            SCOPED_TRACE (expected[i].title);
            Vst::ParameterInfo info {};
            ASSERT_EQ (controller.getParameterInfo (i, info), kResultOk);

            EXPECT_EQ (toUtf8 (info.title), expected[i].title);
            EXPECT_EQ (info.id, expected[i].id);
            EXPECT_EQ (info.flags, expected[i].flags);
            // No parameter may be marked as a program change, so hosts do not treat any of them as
            // a preset selector.
            EXPECT_EQ (info.flags & Vst::ParameterInfo::kIsProgramChange, 0);
        }
    }

    TEST_F (RawVst3Host, OneFactoryPresetsListWithOneUnnamedProgram)
    {
        Instance instance;
        FUnknownPtr<Vst::IUnitInfo> units (instance.controller);
        ASSERT_TRUE (units);

        ASSERT_EQ (units->getProgramListCount(), 1);

        Vst::ProgramListInfo list {};
        // Exactly one program list, and getProgramListInfo must answer kResultTrue for its index
        // 0.
        ASSERT_EQ (units->getProgramListInfo (0, list), kResultTrue);
        EXPECT_EQ (toUtf8 (list.name), "Factory Presets");
        EXPECT_EQ (list.programCount, 1);

        Vst::String128 programName {};
        // A non-zero first unit is put in beforehand, so the test can tell that getProgramName
        // actually wrote an empty name rather than leaving the buffer alone.
        programName[0] = 'x';
        ASSERT_EQ (units->getProgramName (list.id, 0, programName), kResultTrue);
        EXPECT_EQ (toUtf8 (programName), "");
    }

    TEST_F (RawVst3Host, EditorViewIs800By400)
    {
        Instance instance;
        ASSERT_TRUE (instance.controller);

        // owned adopts the view's reference, so it is released when the test ends and before the
        // Instance is torn down.
        auto view = owned (instance.controller->createView (Vst::ViewType::kEditor));
        ASSERT_TRUE (view);
        // The editor must embed into an X11 window, the platform type used on Linux.
        EXPECT_EQ (view->isPlatformTypeSupported (kPlatformTypeX11EmbedWindowID), kResultTrue);

        // getSize fills in the rectangle: it must start at the origin and be 800 × 400 pixels.
        ViewRect size;
        ASSERT_EQ (view->getSize (&size), kResultTrue);
        EXPECT_EQ (size.left, 0);
        EXPECT_EQ (size.top, 0);
        EXPECT_EQ (size.getWidth(), 800);
        EXPECT_EQ (size.getHeight(), 400);
    }

    TEST_F (RawVst3Host, CompatibilityClassNamesNoOlderPlugin)
    {
        auto compatibility = create<IPluginCompatibility> (compatibilityClass);
        ASSERT_TRUE (compatibility);

        // The stream collects the JSON text. "[]" is an empty array, so no other plug-in is
        // declared as replaced.
        MemoryStream json;
        ASSERT_EQ (compatibility->getCompatibilityJSON (&json), kResultOk);
        EXPECT_EQ (json.text(), "[]");
    }

    TEST_F (RawVst3Host, ModuleInfoJsonAgreesWithTheFactory)
    {
        // The bundle's Resources folder holds moduleinfo.json. The test checks it against what the
        // loaded factory reports, field by field.
        std::ifstream file (bundlePath + "/Contents/Resources/moduleinfo.json");
        ASSERT_TRUE (file.good());
        const std::string text { std::istreambuf_iterator<char> (file), {} };

        std::ostringstream errors;
        // parseJson writes its diagnostics into 'errors', which are printed if parsing fails.
        const auto moduleInfo = ModuleInfoLib::parseJson (text, &errors);
        ASSERT_TRUE (moduleInfo.has_value()) << errors.str();

        PFactoryInfo factoryInfo {};
        ASSERT_EQ (factory->getFactoryInfo (&factoryInfo), kResultOk);

        EXPECT_EQ (moduleInfo->name, "Ombrix Noise Suppressor");
        EXPECT_EQ (moduleInfo->version, "1.3.0");
        EXPECT_EQ (moduleInfo->factoryInfo.vendor, factoryInfo.vendor);
        EXPECT_EQ (moduleInfo->factoryInfo.url, factoryInfo.url);
        EXPECT_EQ (moduleInfo->factoryInfo.email, factoryInfo.email);
        EXPECT_EQ (moduleInfo->factoryInfo.flags, factoryInfo.flags);
        EXPECT_TRUE (moduleInfo->compatibility.empty());

        ASSERT_EQ ((int) moduleInfo->classes.size(), factory->countClasses());

        for (int i = 0; i < factory->countClasses(); ++i)
        {
            const auto& listed = moduleInfo->classes[(size_t) i];
            const auto info = classInfo (i);
            SCOPED_TRACE (info.category);

            // upper makes the comparison ignore the case of the hex digits in the JSON ID.
            EXPECT_EQ (upper (listed.cid), toHex (info.cid));
            EXPECT_EQ (listed.category, info.category);
            EXPECT_EQ (listed.name, info.name);
            EXPECT_EQ (listed.vendor, info.vendor);
            EXPECT_EQ (listed.version, info.version);
            EXPECT_EQ (listed.sdkVersion, info.sdkVersion);
            // The JSON lists subcategories as an array, while the factory joins them with '|', so
            // the factory's string is split before comparing.
            EXPECT_EQ (listed.subCategories, splitSubCategories (info.subCategories));
            EXPECT_EQ (listed.cardinality, info.cardinality);
            EXPECT_EQ (listed.flags, info.classFlags);
        }
    }

    //==============================================================================
    // A host driving the plug-in's audio: bus layout, processing set-up, and blocks whose every
    // parameter (Bypass included) is automated through IParameterChanges inside process, from
    // the very first block on.
    class AutomatedProcessing
    {
    public:
        // The host's order is kept: bus arrangement, processing set-up, setActive, then
        // setProcessing. ProcessData is wired once to the member buffers, change lists and
        // context, so processBlock only refills them. numChannels must be 1 or 2, the size of the
        // pointer arrays; 1 asks for mono, anything else for stereo.
        AutomatedProcessing (Vst::IComponent& componentToUse, double sampleRate, int blockSizeToUse, int numChannelsToUse)
            : component (componentToUse), processor (&componentToUse),
              blockSize (blockSizeToUse), numChannels (numChannelsToUse),
              input ((size_t) numChannels, std::vector<float> ((size_t) blockSize)),
              output ((size_t) numChannels, std::vector<float> ((size_t) blockSize))
        {
            auto arrangement = numChannels == 1 ? Vst::SpeakerArr::kMono : Vst::SpeakerArr::kStereo;
            EXPECT_EQ (processor->setBusArrangements (&arrangement, 1, &arrangement, 1), kResultTrue);

            Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, blockSize, sampleRate };
            EXPECT_EQ (processor->setupProcessing (setup), kResultOk);
            EXPECT_EQ (component.setActive (true), kResultOk);
            EXPECT_EQ (processor->setProcessing (true), kResultOk);

            // The pointers go into the member vectors, which are never resized afterwards, so they
            // stay valid for the object's lifetime.
            for (int c = 0; c < numChannels; ++c)
            {
                inputPointers[c] = input[(size_t) c].data();
                outputPointers[c] = output[(size_t) c].data();
            }

            inputBus.numChannels = outputBus.numChannels = numChannels;
            inputBus.channelBuffers32 = inputPointers;
            outputBus.channelBuffers32 = outputPointers;

            // Only the sample rate and the playing state are set; the other context fields stay
            // zero.
            context.sampleRate = sampleRate;
            context.state = Vst::ProcessContext::kPlaying;

            data.processMode = Vst::kRealtime;
            data.symbolicSampleSize = Vst::kSample32;
            data.numSamples = blockSize;
            data.numInputs = data.numOutputs = 1;
            data.inputs = &inputBus;
            data.outputs = &outputBus;
            // An output change list is supplied too, so the plug-in has somewhere to report
            // changes. It is emptied before each block along with the input list.
            data.inputParameterChanges = &changes;
            data.outputParameterChanges = &outputChanges;
            data.processContext = &context;
        }

        // Reverses the constructor's last two steps: processing stops before the component is
        // deactivated.
        ~AutomatedProcessing()
        {
            processor->setProcessing (false);
            component.setActive (false);
        }

        // One block of voice-band noise with new values for all five parameters; Bypass and Mono
        // flip every few blocks. Returns the number of non-finite output samples.
        int processBlock()
        {
            // A linear congruential generator seeded with 1, so every run feeds the same noise.
            // The top 24 bits divided by 2^24 lie in [0, 1). Subtracting 0.5 and scaling by 0.3
            // gives samples in [-0.15, 0.15).
            for (auto& channel : input)
                for (auto& sample : channel)
                {
                    seed = seed * 1664525u + 1013904223u;
                    sample = 0.3f * ((float) (seed >> 8) / 16777216.0f - 0.5f);
                }

            // phase climbs from 0 to 1 over 97 blocks: block 0 gives 0, block 96 gives 1.0, and
            // block 97 starts again at 0. Filter sweeps three times per cycle through fmod; for
            // example a phase of 0.5 gives fmod(1.5, 1) = 0.5. Mono is 1 for blocks 0–2 and 0 for
            // blocks 3–5. Bypass is 0 for blocks 0–4 and 1 for blocks 5–9.
            const auto phase = (double) (block % 97) / 96.0;
            const std::pair<Vst::ParamID, double> automation[] {
                { parameterIdHash ("clean"),  phase },
                { parameterIdHash ("speed"),  1.0 - phase },
                { parameterIdHash ("filter"), std::fmod (phase * 3.0, 1.0) },
                { parameterIdHash ("mono"),   (block / 3) % 2 == 0 ? 1.0 : 0.0 },
                { 0x62797073,                 (block / 5) % 2 == 0 ? 0.0 : 1.0 }
            };

            // Both lists are emptied first, so each block carries only its own five points.
            changes.clear();
            outputChanges.clear();

            for (const auto& [id, value] : automation)
            {
                int32 index = 0, point = 0;
                // One point per parameter, at the middle sample of the block; for a 64-sample
                // block that is offset 32. 'index' and 'point' only receive the positions handed
                // back and are not used further.
                changes.addParameterData (id, index)->addPoint (blockSize / 2, value, point);
            }

            {
                // Only the process call itself runs inside the counting scope. Filling the input
                // and building the change lists above are not counted.
                const ScopedProcessCount counting;
                EXPECT_EQ (processor->process (data), kResultTrue);
            }

            ++block;
            int nonFinite = 0;

            // Counts NaN and infinite samples across every channel of this block's output.
            for (const auto& channel : output)
                nonFinite += (int) std::count_if (channel.begin(), channel.end(), [] (float s) { return ! std::isfinite (s); });

            return nonFinite;
        }

    private:
        Vst::IComponent& component;
        FUnknownPtr<Vst::IAudioProcessor> processor;
        const int blockSize, numChannels;
        std::vector<std::vector<float>> input, output;
        // Two entries each, which is why at most stereo is supported.
        float* inputPointers[2] {};
        float* outputPointers[2] {};
        Vst::AudioBusBuffers inputBus {}, outputBus {};
        ParameterChanges changes, outputChanges;
        Vst::ProcessContext context {};
        Vst::ProcessData data {};
        // seed and block persist between calls, so consecutive blocks continue the same noise and
        // automation sequences.
        uint32 seed = 1;
        int block = 0;
    };

    // Zeroes the allocation count, the lock count and the longest lock wait before each measured
    // stretch.
    void resetCounters()
    {
        allocationsCounted = 0;
        locksCounted = 0;
        longestLockWaitNanoseconds = 0;
    }

    TEST_F (RawVst3Host, AutomationInsideProcessAllocatesNothingFromTheFirstBlock)
    {
        constexpr int numBlocks = 400;
        constexpr int numAutomatedParameters = 5;

        // Eight configurations: two sample rates, two block sizes and mono or stereo. Each gets a
        // fresh Instance.
        for (const auto sampleRate : { 44100.0, 48000.0 })
            for (const auto blockSize : { 64, 512 })
                for (const auto numChannels : { 1, 2 })
                {
                    SCOPED_TRACE (testing::Message() << sampleRate << " Hz, block " << blockSize << ", " << numChannels << " ch");
                    Instance instance;
                    ASSERT_TRUE (instance.component);
                    AutomatedProcessing processing (*instance.component, sampleRate, blockSize, numChannels);

                    // Reset once the set-up is done, so only the 400 measured blocks are counted.
                    resetCounters();
                    int nonFinite = 0;

                    for (int b = 0; b < numBlocks; ++b)
                        nonFinite += processing.processBlock();

                    // Counts are printed for every configuration, so a passing run still shows how
                    // close it came to the bound.
                    std::cout << "[ process ] " << sampleRate << " Hz, block " << blockSize << ", " << numChannels
                              << " ch: " << allocationsCounted << " allocations, " << locksCounted << " locks in "
                              << numBlocks << " blocks\n";

                    // With allocations required to be zero, any allocation inside process in any
                    // block fails, the very first block included.
                    EXPECT_EQ (nonFinite, 0);
                    EXPECT_EQ (allocationsCounted.load(), 0);

                    // JUCE's wrapper takes the processor's callback lock once per block, and every
                    // parameter change passes the parameter's listener lock and the parameter
                    // tree's; nothing of ours may add to them.
                    EXPECT_LE (locksCounted.load(), (long) numBlocks * (1 + 2 * numAutomatedParameters));
                }
    }

    // The message thread keeps opening and closing the editor and moving the knobs through the
    // controller while the audio thread runs automated blocks: the locks JUCE shares between the
    // two threads are where the audio thread can wait, and this measures the longest such wait.
    // With the editor open, JUCE's control attachments also post a message to the message thread
    // for each change they hear on the audio thread, under the message queue's lock, and that
    // queue grows now and then; so here the counts are reported, not required to be zero.
    TEST_F (RawVst3Host, AutomationWhileTheEditorOpensClosesAndMoves)
    {
        Instance instance;
        ASSERT_TRUE (instance.component && instance.controller);
        AutomatedProcessing processing (*instance.component, 48000.0, 64, 2);

        resetCounters();
        std::atomic<bool> done { false };
        std::atomic<int> nonFinite { 0 };

        // 3000 blocks of 64 samples at 48 kHz is 192000 samples, four seconds of audio. 'done'
        // tells the message loop below when to stop.
        std::thread audioThread ([&]
        {
            for (int b = 0; b < 3000; ++b)
                nonFinite += processing.processBlock();

            done = true;
        });

        // Each round creates an editor view and sets the four non-bypass parameters up to 20
        // times. It releases the view when the round's scope ends, so the editor keeps opening and
        // closing. The values (round + i) % 10 / 9 step through 0, 1/9 and so on up to 1.
        for (int round = 0; ! done; ++round)
        {
            auto view = owned (instance.controller->createView (Vst::ViewType::kEditor));
            ASSERT_TRUE (view);

            for (int i = 0; i < 20 && ! done; ++i)
                for (const char* id : { "clean", "speed", "filter", "mono" })
                    instance.controller->setParamNormalized (parameterIdHash (id), (double) ((round + i) % 10) / 9.0);
        }

        // Joined before the counters are read and before 'processing', which the thread uses by
        // reference, goes out of scope.
        audioThread.join();

        std::cout << "[ process ] editor open and moving: " << allocationsCounted << " allocations, " << locksCounted
                  << " locks, longest lock wait " << (double) longestLockWaitNanoseconds.load() / 1000.0 << " us\n";

        // Only the finiteness of the audio is required here; the counts are just printed.
        EXPECT_EQ (nonFinite.load(), 0);
    }

    //==============================================================================
    std::vector<char> readFile (const std::filesystem::path& path)
    {
        // Reads the whole file as bytes. If the file cannot be opened, the result is empty.
        std::ifstream file (path, std::ios::binary);
        return { std::istreambuf_iterator<char> (file), {} };
    }

    std::vector<char> saveState (Vst::IComponent& component)
    {
        MemoryStream stream;
        EXPECT_EQ (component.getState (&stream), kResultOk);
        return stream.bytes();
    }

    // setState's result is deliberately ignored, since damaged states may be refused. The tests
    // judge by the state saved afterwards.
    void loadState (Vst::IComponent& component, std::vector<char> bytes)
    {
        MemoryStream stream (std::move (bytes));
        component.setState (&stream);
    }

    // The text of a parameter's "value" in a saved state.
    std::optional<std::string> savedValue (const std::vector<char>& state, const std::string& id)
    {
        const std::string text (state.begin(), state.end());
        const auto key = "id=\"" + id + "\" value=\"";
        const auto at = text.find (key);

        if (at == std::string::npos)
            return {};

        const auto start = at + key.size();
        return text.substr (start, text.find ('"', start) - start);
    }

    // A state whose private-data trailer gives a size that does not fit the block is refused
    // whole: nothing past the block is read, and the plug-in keeps the values it had.
    TEST_F (RawVst3Host, StateWithADamagedTrailerSizeIsRefusedWhole)
    {
        Instance instance;
        ASSERT_TRUE (instance.component);
        auto& component = *instance.component;

        // The plug-in's own default state, whose values a wrongly accepted block would bring back.
        const auto defaults = saveState (component);
        // The fixture gives the plug-in values different from its defaults. The damaged loads
        // below must leave those values in place.
        loadState (component, readFile (stateDataDir + "/valid-values-bypassed.bin"));
        const auto known = saveState (component);
        ASSERT_NE (known, defaults);

        // 15 is the length of the identifier at the very end of the state, with the 8-byte size
        // field just before it. Example: a 1000-byte state has its size field at byte 977, and
        // largestFitting is 1000 − 15 − 16 = 969.
        static constexpr size_t identifierSize = 15;
        const auto sizeField = defaults.size() - identifierSize - sizeof (uint64);
        uint64 privateSize = 0;
        // Read in host byte order, the same order in which the damaged sizes are written back
        // below.
        std::memcpy (&privateSize, defaults.data() + sizeField, sizeof (uint64));
        const auto largestFitting = (uint64) (defaults.size() - identifierSize - 2 * sizeof (uint64));

        ASSERT_LT (privateSize, largestFitting);

        // The damaged sizes are: one past the largest that fits, the whole state's length, the
        // true size off by 2^8 and by 2^32, the top bit alone, and two values near the top of the
        // 64-bit range, where adding an offset would wrap.
        for (const uint64 damagedSize : { largestFitting + 1, (uint64) defaults.size(), privateSize + ((uint64) 1 << 8),
                                          privateSize + ((uint64) 1 << 32), (uint64) 1 << 63, ~(uint64) 0 - 8, ~(uint64) 0 })
        {
            SCOPED_TRACE (damagedSize);
            // The damaged block is a copy of the defaults. If it were wrongly accepted, the saved
            // state would come back as the defaults, not as 'known'.
            auto damaged = defaults;
            std::memcpy (damaged.data() + sizeField, &damagedSize, sizeof (uint64));

            loadState (component, damaged);
            EXPECT_EQ (saveState (component), known);
        }
    }

    // Values beyond a parameter's range or between its steps are kept as the parameter holds
    // them, so that the next save writes nothing the parameters do not hold.
    TEST_F (RawVst3Host, LoadedValuesAreSavedAsTheParametersHoldThem)
    {
        // Each row pairs the text written into the saved XML with the value the parameter must
        // then hold. Out-of-range texts land at the range ends shown, and texts between steps land
        // on the step shown: clean 33.333333 becomes 33.33, filter 20.4 becomes 20.
        const struct { const char* id; const char* loaded; float held; } cases[] {
            { "clean",  "1e30",      100.0f },
            { "clean",  "-1e30",     0.0f },
            { "clean",  "33.333333", 33.33f },
            { "speed",  "-5",        0.0f },
            { "speed",  "inf",       100.0f },
            { "filter", "7000",      500.0f },
            { "filter", "20.4",      20.0f },
            { "mono",   "0.4",       0.0f },
            { "mono",   "17",        1.0f }
        };

        Instance instance;
        ASSERT_TRUE (instance.component);
        auto& component = *instance.component;
        const auto defaults = saveState (component);

        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::string (c.id) + " = " + c.loaded);
            const auto defaultText = savedValue (defaults, c.id);
            ASSERT_TRUE (defaultText.has_value());

            std::string state (defaults.begin(), defaults.end());
            const auto key = std::string ("id=\"") + c.id + "\" value=\"";
            // Replaces the default value text in place with the loaded text, leaving the rest of
            // the state untouched.
            state.replace (state.find (key) + key.size(), defaultText->size(), c.loaded);

            // The envelope's length field follows the XML's new length; the trailer stays as it was.
            const auto xmlLength = (uint32) (state.find ('\0', 8) - 8);
            std::memcpy (state.data() + 4, &xmlLength, sizeof (xmlLength));

            loadState (component, { state.begin(), state.end() });
            const auto saved = saveState (component);
            const auto text = savedValue (saved, c.id);
            ASSERT_TRUE (text.has_value());
            // No 'e' in the saved text means no exponent notation, so a loaded "1e30" cannot have
            // been passed through as written.
            EXPECT_EQ (text->find ('e'), std::string::npos) << *text;
            EXPECT_NEAR (std::stod (*text), c.held, 1.0e-4) << *text;

            // Reloading the saved state must save identically, so the values held are stable
            // across a round trip.
            loadState (component, saved);
            EXPECT_EQ (saveState (component), saved);
        }
    }

    // Damaged states that the fuzzer or a review turned up, kept as fixtures: each must leave the
    // plug-in answering with a state that loads back to itself.
    TEST_F (RawVst3Host, DamagedStatesLeaveAStateThatLoadsBackToItself)
    {
        Instance instance;
        ASSERT_TRUE (instance.component);
        auto& component = *instance.component;
        int numFiles = 0;

        // Each file is loaded over whatever the previous one left, so the check must hold whatever
        // the directory's order.
        for (const auto& entry : std::filesystem::directory_iterator (stateDataDir))
        {
            SCOPED_TRACE (entry.path().filename().string());
            ++numFiles;

            loadState (component, readFile (entry.path()));
            const auto saved = saveState (component);
            ASSERT_FALSE (saved.empty());

            loadState (component, saved);
            EXPECT_EQ (saveState (component), saved);
        }

        // More than ten files are required, so an empty or wrong directory cannot pass silently.
        EXPECT_GT (numFiles, 10);
    }


    //==============================================================================
    // A 16-bit PCM WAV file's first channel as floats.
    std::vector<float> readWavMono16 (const std::string& path)
    {
        // The result is empty if the file has no data chunk.
        std::ifstream file (path, std::ios::binary);
        const std::vector<char> bytes { std::istreambuf_iterator<char> (file), {} };
        const auto word = [&] (size_t at) { uint32 v = 0; std::memcpy (&v, bytes.data() + at, 4); return v; };
        const auto half = [&] (size_t at) { uint16 v = 0; std::memcpy (&v, bytes.data() + at, 2); return v; };
        size_t numChannels = 1;

        // Walks the RIFF chunks from byte 12. Each chunk is an 8-byte header followed by its size,
        // rounded up to an even number; example: size 17 moves the position on by 26. The channel
        // count sits 10 bytes into the fmt chunk, so fmt must come before data.
        for (size_t at = 12; at + 8 <= bytes.size(); at += 8 + ((word (at + 4) + 1) & ~1u))
        {
            if (std::memcmp (bytes.data() + at, "fmt ", 4) == 0)
                numChannels = half (at + 10);

            if (std::memcmp (bytes.data() + at, "data", 4) == 0)
            {
                // Frames are counted from the data size, capped at the bytes actually present, and
                // divided by 2 × channels. Only the first 16-bit sample of each frame is read and
                // divided by 32768, giving values in [-1, 1).
                std::vector<float> samples (std::min<size_t> (word (at + 4), bytes.size() - at - 8) / (2 * numChannels));

                for (size_t i = 0; i < samples.size(); ++i)
                    samples[i] = (float) (int16) half (at + 8 + 2 * numChannels * i) / 32768.0f;

                return samples;
            }
        }

        return {};
    }

    // Delivers one value of one parameter in the next process call.
    class SingleParameterChange final : public HostObject<Vst::IParameterChanges>,
                                        public Vst::IParamValueQueue
    {
    public:
        SingleParameterChange (Vst::ParamID idToChange, double valueToSet) : id (idToChange), value (valueToSet) {}

        tresult PLUGIN_API queryInterface (const TUID, void** obj) override { *obj = nullptr; return kNoInterface; }
        uint32 PLUGIN_API addRef() override { return HostObject::addRef(); }
        uint32 PLUGIN_API release() override { return HostObject::release(); }

        int32 PLUGIN_API getParameterCount() override { return 1; }
        Vst::IParamValueQueue* PLUGIN_API getParameterData (int32 index) override { return index == 0 ? this : nullptr; }
        Vst::IParamValueQueue* PLUGIN_API addParameterData (const Vst::ParamID&, int32&) override { return nullptr; }

        Vst::ParamID PLUGIN_API getParameterId() override { return id; }
        int32 PLUGIN_API getPointCount() override { return 1; }

        tresult PLUGIN_API getPoint (int32 index, int32& offset, Vst::ParamValue& pointValue) override
        {
            offset = 0;
            pointValue = value;
            return index == 0 ? kResultTrue : kInvalidArgument;
        }

        tresult PLUGIN_API addPoint (int32, Vst::ParamValue, int32&) override { return kResultFalse; }

    private:
        Vst::ParamID id;
        double value;
    };

    // Runs a whole signal through an instance in blocks of the given lengths, straight from and
    // into the signal's own memory, after a set-up for blocks of at most maximumBlockSize.
    std::vector<std::vector<float>> processInBlocks (Vst::IComponent& component, double sampleRate, int maximumBlockSize,
                                                     bool bypassed, const std::vector<std::vector<float>>& input,
                                                     const std::vector<int>& blockLengths)
    {
        // Steps follow a host's order: arrangement, set-up, bus activation, setActive,
        // setProcessing. After the blocks it stops processing and deactivates. The input must hold
        // at least one channel, and at most two.
        FUnknownPtr<Vst::IAudioProcessor> processor (&component);
        const auto numChannels = (int) input.size();

        // Samples the plug-in does not write stay NaN.
        std::vector<std::vector<float>> output (input.size(), std::vector<float> (input[0].size(), std::nanf ("")));

        auto arrangement = numChannels == 1 ? Vst::SpeakerArr::kMono : Vst::SpeakerArr::kStereo;
        EXPECT_EQ (processor->setBusArrangements (&arrangement, 1, &arrangement, 1), kResultTrue);
        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, maximumBlockSize, sampleRate };
        EXPECT_EQ (processor->setupProcessing (setup), kResultOk);
        EXPECT_EQ (component.activateBus (Vst::kAudio, Vst::kInput, 0, true), kResultOk);
        EXPECT_EQ (component.activateBus (Vst::kAudio, Vst::kOutput, 0, true), kResultOk);
        EXPECT_EQ (component.setActive (true), kResultOk);
        EXPECT_EQ (processor->setProcessing (true), kResultOk);

        constexpr Vst::ParamID bypassId = 0x62797073;
        // The Bypass value rides on the first block's parameter changes. Every later block carries
        // none, because the pointer is cleared after the first process call.
        SingleParameterChange bypass { bypassId, bypassed ? 1.0 : 0.0 };
        float* inputPointers[2] {};
        float* outputPointers[2] {};
        Vst::AudioBusBuffers inputBus {}, outputBus {};
        inputBus.numChannels = outputBus.numChannels = numChannels;
        inputBus.channelBuffers32 = inputPointers;
        outputBus.channelBuffers32 = outputPointers;

        Vst::ProcessData data {};
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numInputs = data.numOutputs = 1;
        data.inputs = &inputBus;
        data.outputs = &outputBus;
        data.inputParameterChanges = &bypass;

        size_t start = 0;

        // Block lengths are taken from the list in order. Once it is used up, the decrement holds
        // 'length' at end(), so every later block is maximumBlockSize long. Each block is trimmed
        // to the samples that remain. An empty list means maximum-sized blocks throughout.
        for (auto length = blockLengths.begin(); start < output[0].size(); ++length)
        {
            data.numSamples = (int32) std::min<size_t> (length != blockLengths.end() ? (size_t) *length : (size_t) maximumBlockSize,
                                                        output[0].size() - start);

            for (int c = 0; c < numChannels; ++c)
            {
                // The plug-in reads the input and writes the output in place, at offset 'start' in
                // each channel's own vector.
                inputPointers[c] = const_cast<float*> (input[(size_t) c].data()) + start;
                outputPointers[c] = output[(size_t) c].data() + start;
            }

            EXPECT_EQ (processor->process (data), kResultTrue);
            data.inputParameterChanges = nullptr;
            start += (size_t) data.numSamples;

            if (length == blockLengths.end())
                --length;
        }

        processor->setProcessing (false);
        component.setActive (false);
        return output;
    }

    // Normalised correlation between signal[i] and reference[i − lag] over [from, to); a value of
    // 1 means the same shape up to a gain. Example: lag 3 pairs signal[100] with reference[97].
    // The 1e-30 keeps silence from dividing by zero, which gives about 0. from must be at least
    // lag, and to − lag must not pass the reference's end.
    double correlationAt (const std::vector<float>& signal, const std::vector<float>& reference, size_t from, size_t to, int lag)
    {
        double product = 0.0, signalEnergy = 0.0, referenceEnergy = 0.0;

        for (auto i = from; i < to; ++i)
        {
            const auto r = (double) reference[(size_t) ((int64) i - lag)];
            product += signal[i] * r;
            signalEnergy += (double) signal[i] * signal[i];
            referenceEnergy += r * r;
        }

        return product / std::sqrt (signalEnergy * referenceEnergy + 1e-30);
    }

    // The delay of a signal against a reference (up to maxLag samples either way), found on a
    // short stretch from 'from' on, and the normalised correlation at that delay over the rest.
    std::pair<double, int> alignment (const std::vector<float>& signal, const std::vector<float>& reference,
                                      size_t from, int maxLag)
    {
        // Ending maxLag samples early keeps negative lags inside the reference. Example: with
        // maxLag 2048, 4097 lags are tried, each over 12000 samples. Since the comparison is
        // strict, ties keep the earliest lag.
        const auto to = signal.size() - (size_t) maxLag;
        int bestLag = 0;
        double best = -1.0;

        for (int lag = -maxLag; lag <= maxLag; ++lag)
            if (const auto correlation = correlationAt (signal, reference, from, from + 12000, lag); correlation > best)
                std::tie (best, bestLag) = std::tie (correlation, lag);

        return { correlationAt (signal, reference, from, to, bestLag), bestLag };
    }

    TEST_F (RawVst3Host, BlocksLongerThanTheHostPreparedForCarryTheAudioOn)
    {
        // Hosts do send more samples than the maximum they gave in setupProcessing. Such blocks
        // must neither overrun a buffer nor lose or mix up audio: from the first of them on, the
        // output follows the same input processed in legal blocks, up to a grown delay. A lost or
        // silenced long block, or one channel's audio in the other, costs more than 0.001.
        const auto speech = readWavMono16 (OMBRIX_TEST_DATA_DIR "/speech/allison_demo-abouttotry.wav");
        // At least ten seconds at 48000 samples per second are needed, because the second channel
        // reads up to 9 s into the file.
        ASSERT_GT (speech.size(), (size_t) 48000 * 10);

        constexpr int maximumBlockSize = 512;
        // The first four blocks are legal and cover 2048 samples, which is where overLongFrom
        // starts measuring. After that come 513, 1024, 4096, 8192, 1500 and 5000, all above the
        // maximum of 512. After the last entry, 511, every further block is 512 long.
        const std::vector<int> longBlocks { 512, 512, 512, 512, 513, 512, 1024, 4096, 512, 8192, 1500, 512, 5000, 511 };
        const auto overLongFrom = (size_t) 4 * maximumBlockSize;
        const std::vector<int> legalBlocks { maximumBlockSize };

        for (const auto sampleRate : { 44100.0, 48000.0 })
            for (const auto numChannels : { 1, 2 })
                for (const auto bypassed : { false, true })
                {
                    SCOPED_TRACE (testing::Message() << sampleRate << " Hz, " << numChannels << " ch"
                                                     << (bypassed ? ", bypassed" : ""));

                    // Different speech in each channel, so that a mixed-up channel shows.
                    std::vector<std::vector<float>> input;

                    // Channel c takes seconds 5c to 5c + 4 of the file, counted at 48000 samples
                    // per second. Example: channel 1 takes samples 240000 to 432000. Each channel
                    // is 192000 samples whatever the sample rate.
                    for (int c = 0; c < numChannels; ++c)
                        input.emplace_back (speech.begin() + 48000 * 5 * c, speech.begin() + 48000 * (5 * c + 4));

                    // Two fresh instances, so the over-long run and the reference start from the
                    // same state.
                    Instance overLong, legal;
                    ASSERT_TRUE (overLong.component && legal.component);
                    const auto output = processInBlocks (*overLong.component, sampleRate, maximumBlockSize, bypassed, input, longBlocks);
                    const auto reference = processInBlocks (*legal.component, sampleRate, maximumBlockSize, bypassed, input, legalBlocks);

                    for (int c = 0; c < numChannels; ++c)
                    {
                        const auto& channel = output[(size_t) c];
                        EXPECT_TRUE (std::all_of (channel.begin(), channel.end(), [] (float s) { return std::isfinite (s); }));

                        // The lag search starts at the first over-long block and may reach 2048
                        // samples either way.
                        const auto [correlation, lag] = alignment (channel, reference[(size_t) c], overLongFrom, 2048);
                        EXPECT_GT (correlation, 0.999) << "channel " << c << ", lag " << lag;
                        // The output may lag the reference but never lead it.
                        EXPECT_GE (lag, 0) << "channel " << c;
                    }
                }
    }

    // Hosts call process in every state: before setupProcessing, before setActive (true), after
    // setActive (false), with no samples, and with null channel pointers or no buses at all to
    // flush parameter changes. None of it may crash, allocate, or put out
    // anything but finite audio; until the plug-in is active the output is silence or untouched.
    TEST_F (RawVst3Host, ProcessInAnyOrderOfCalls)
    {
        constexpr int maximumBlockSize = 512;
        // The noise lies within ±0.15, so an output sample of exactly 0.25 can only be the value
        // written before the call.
        constexpr float untouched = 0.25f;

        for (const auto numChannels : { 1, 2 })
        {
            SCOPED_TRACE (testing::Message() << numChannels << " ch");
            Instance instance;
            ASSERT_TRUE (instance.component);
            FUnknownPtr<Vst::IAudioProcessor> processor (instance.component);

            std::vector<std::vector<float>> input ((size_t) numChannels, std::vector<float> (maximumBlockSize));
            std::vector<std::vector<float>> output ((size_t) numChannels, std::vector<float> (maximumBlockSize));
            uint32 seed = 1;

            for (auto& channel : input)
                for (auto& sample : channel)
                {
                    seed = seed * 1664525u + 1013904223u;
                    sample = 0.3f * ((float) (seed >> 8) / 16777216.0f - 0.5f);
                }

            float* inputPointers[2] {};
            float* outputPointers[2] {};
            // Both entries are null, so the flush calls hand the plug-in buses without channel
            // memory.
            float* nullPointers[2] {};
            Vst::AudioBusBuffers inputBus {}, outputBus {};
            inputBus.numChannels = outputBus.numChannels = numChannels;
            // Every call carries this change to Clean, so each call also exercises the parameter
            // path.
            SingleParameterChange clean { parameterIdHash ("clean"), 0.0 };

            enum class Buffers { audio, nullChannels, noBuses };

            // Returns whether every output sample is finite, and whether all are silent or untouched.
            const auto process = [&] (int numSamples, Buffers buffers)
            {
                for (int c = 0; c < numChannels; ++c)
                {
                    // Output is refilled before every call, so any sample the call did not write
                    // reads as untouched afterwards.
                    std::fill (output[(size_t) c].begin(), output[(size_t) c].end(), untouched);
                    inputPointers[c] = input[(size_t) c].data();
                    outputPointers[c] = output[(size_t) c].data();
                }

                inputBus.channelBuffers32 = buffers == Buffers::nullChannels ? nullPointers : inputPointers;
                outputBus.channelBuffers32 = buffers == Buffers::nullChannels ? nullPointers : outputPointers;

                Vst::ProcessData data {};
                data.processMode = Vst::kRealtime;
                data.symbolicSampleSize = Vst::kSample32;
                data.numSamples = numSamples;
                data.numInputs = data.numOutputs = buffers == Buffers::noBuses ? 0 : 1;
                data.inputs = buffers == Buffers::noBuses ? nullptr : &inputBus;
                data.outputs = buffers == Buffers::noBuses ? nullptr : &outputBus;
                data.inputParameterChanges = &clean;

                {
                    const ScopedProcessCount counting;
                    // The return value is ignored, since calls made before activation may be
                    // refused. Only the output and the counters are judged.
                    processor->process (data);
                }

                bool finite = true, quiet = true;

                for (const auto& channel : output)
                    for (const auto sample : channel)
                    {
                        finite &= std::isfinite (sample);
                        // A sample counts as quiet only if it is exactly zero or still the
                        // untouched value.
                        quiet &= sample == 0.0f || sample == untouched;
                    }

                return std::pair { finite, quiet };
            };

            const auto expectQuiet = [&] (const char* when, int numSamples, Buffers buffers)
            {
                const auto [finite, quiet] = process (numSamples, buffers);
                EXPECT_TRUE (finite) << when;
                EXPECT_TRUE (quiet) << when;
            };

            resetCounters();
            // Counters are reset first, so the calls made before set-up are included in the
            // allocation check that follows.
            expectQuiet ("before setup", maximumBlockSize, Buffers::audio);
            expectQuiet ("flush before setup", 0, Buffers::nullChannels);

            auto arrangement = numChannels == 1 ? Vst::SpeakerArr::kMono : Vst::SpeakerArr::kStereo;
            EXPECT_EQ (processor->setBusArrangements (&arrangement, 1, &arrangement, 1), kResultTrue);
            Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, maximumBlockSize, 48000.0 };
            ASSERT_EQ (processor->setupProcessing (setup), kResultOk);

            expectQuiet ("before setActive", maximumBlockSize, Buffers::audio);
            expectQuiet ("flush before setActive", 0, Buffers::nullChannels);
            expectQuiet ("flush without buses before setActive", 0, Buffers::noBuses);
            expectQuiet ("no buses before setActive", 64, Buffers::noBuses);

            // The wrapper's callback lock and the parameter's listener locks are JUCE's own, as
            // in every active block; nothing of ours allocates.
            EXPECT_EQ (allocationsCounted.load(), 0);

            // Active: the audio comes through once the latency has passed, and flushes on the way
            // change nothing.
            EXPECT_EQ (instance.component->activateBus (Vst::kAudio, Vst::kInput, 0, true), kResultOk);
            EXPECT_EQ (instance.component->activateBus (Vst::kAudio, Vst::kOutput, 0, true), kResultOk);
            ASSERT_EQ (instance.component->setActive (true), kResultOk);
            ASSERT_EQ (processor->setProcessing (true), kResultOk);
            resetCounters();
            bool heard = false;

            // Eight blocks, where blocks 2 and 5 are zero-sample flushes with null channels. With
            // a latency of 1444 samples at 48 kHz, the audio blocks 0, 1 and 3 make 1536 samples,
            // so the input is heard by block 3.
            for (int block = 0; block < 8; ++block)
            {
                const auto [finite, quiet] = process (block % 3 == 2 ? 0 : maximumBlockSize,
                                                      block % 3 == 2 ? Buffers::nullChannels : Buffers::audio);
                EXPECT_TRUE (finite) << "block " << block;
                heard |= ! quiet;
            }

            expectQuiet ("flush without buses while active", 0, Buffers::noBuses);
            EXPECT_TRUE (heard);
            EXPECT_EQ (allocationsCounted.load(), 0);

            EXPECT_EQ (processor->setProcessing (false), kResultOk);
            EXPECT_EQ (instance.component->setActive (false), kResultOk);
            // Counters are reset again, so only the calls after deactivation are checked for
            // allocations.
            resetCounters();
            expectQuiet ("after setActive (false)", maximumBlockSize, Buffers::audio);
            expectQuiet ("flush after setActive (false)", 0, Buffers::nullChannels);
            EXPECT_EQ (allocationsCounted.load(), 0);

            // And back again.
            ASSERT_EQ (instance.component->setActive (true), kResultOk);
            // After reactivation only finiteness is checked, since the output may still be inside
            // the latency.
            EXPECT_TRUE (process (maximumBlockSize, Buffers::audio).first);
            EXPECT_EQ (instance.component->setActive (false), kResultOk);
        }
    }
}
