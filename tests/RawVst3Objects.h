/*
 * Gives a test the host side of the VST3 interfaces with nothing but the SDK: objects that live on
 * the test's stack and are never freed by their reference counts, a growable byte stream for
 * saving and loading state, a host context that answers for the application and run-loop
 * interfaces, and fixed-size parameter-change containers for process calls. HostObject supplies
 * queryInterface and counting for one interface, and every other class builds on it. TestHost
 * widens queryInterface to its second base. ParameterChanges owns its queues and hands out
 * pointers into its own array, so those pointers last as long as the ParameterChanges does.
 */
#pragma once

// Host-side objects for driving a VST3 module through the SDK's interfaces alone: a memory
// stream for states and a host context. The including file defines INIT_CLASS_IID once.

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/ivsthostapplication.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace RawVst3
{
using namespace Steinberg;

// Reference counting for objects that the host owns on its stack, which answer for one interface.
template <typename Interface>
class HostObject : public Interface
{
public:
    // Answers only for Interface and for FUnknown. The pointer handed out counts as one reference,
    // and obj is always written: it is null when kNoInterface is returned.
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual (iid, Interface::iid) || FUnknownPrivate::iidEqual (iid, FUnknown::iid))
        {
            addRef();
            *obj = static_cast<Interface*> (this);
            return kResultOk;
        }

        *obj = nullptr;
        return kNoInterface;
    }

    // The count is kept only so that the module sees consistent numbers. release never deletes, so
    // the test must keep the object alive for as long as the module may still hold a reference.
    uint32 PLUGIN_API addRef() override { return ++refCount; }
    uint32 PLUGIN_API release() override { return --refCount; }

private:
    // Starts at one, for the owner's own reference.
    uint32 refCount = 1;
};

// A stream over a vector that grows on write. Reads and writes share one position, so after a
// state is written the stream must be seeked back to 0 (or a new stream made from bytes()) before
// the module can read it.
class MemoryStream final : public HostObject<IBStream>
{
public:
    MemoryStream() = default;
    // Starts at position 0 over the given bytes, ready to hand saved bytes back to the module.
    explicit MemoryStream (std::vector<char> contents) : data (std::move (contents)) {}

    tresult PLUGIN_API read (void* buffer, int32 numBytes, int32* numBytesRead) override
    {
        // Only what is left after the position is read: with 10 bytes, position 7 and 5 asked for,
        // count is 3. A position at or past the end gives 0.
        const auto count = std::clamp<int64> ((int64) data.size() - position, 0, numBytes);

        if (count > 0)
            std::memcpy (buffer, data.data() + position, (size_t) count);

        // A read at the end still returns kResultOk with zero bytes, and the position stays where
        // it was.
        position += count;

        if (numBytesRead != nullptr)
            *numBytesRead = (int32) count;

        return kResultOk;
    }

    tresult PLUGIN_API write (void* buffer, int32 numBytes, int32* numBytesWritten) override
    {
        // A negative size writes nothing. A write past the end, for example after a seek beyond
        // it, grows the vector and fills the gap with zero bytes: size 4, position 6, 2 bytes
        // gives size 8, with bytes 4 and 5 zero.
        if (numBytes <= 0)
            numBytes = 0;
        else if (position + numBytes > (int64) data.size())
            data.resize ((size_t) (position + numBytes));

        if (numBytes > 0)
            std::memcpy (data.data() + position, buffer, (size_t) numBytes);

        position += numBytes;

        if (numBytesWritten != nullptr)
            *numBytesWritten = numBytes;

        return kResultOk;
    }

    tresult PLUGIN_API seek (int64 pos, int32 mode, int64* result) override
    {
        // Any mode other than set or current counts from the end.
        const auto base = mode == kIBSeekSet ? 0 : (mode == kIBSeekCur ? position : (int64) data.size());

        // A target before the start is refused and leaves the position unchanged. A target past
        // the end is allowed.
        if (base + pos < 0)
            return kInvalidArgument;

        position = base + pos;

        if (result != nullptr)
            *result = position;

        return kResultOk;
    }

    // pos must not be null.
    tresult PLUGIN_API tell (int64* pos) override
    {
        *pos = position;
        return kResultOk;
    }

    // text returns the bytes as a string, for checking text-based state. bytes returns them
    // without a copy.
    std::string text() const { return { data.begin(), data.end() }; }
    const std::vector<char>& bytes() const { return data; }

private:
    std::vector<char> data;
    int64 position = 0;
};

// The host context: an application name and, as on every Linux host, a run loop, which makes
// the test's thread the plug-in's message thread. Nothing here needs its events dispatched.
class TestHost final : public HostObject<Vst::IHostApplication>,
                       public Linux::IRunLoop
{
public:
    // Each pointer is cast through its own base, since the two bases sit at different addresses in
    // the object. Either answer takes one reference on the shared count.
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual (iid, Vst::IHostApplication::iid) || FUnknownPrivate::iidEqual (iid, FUnknown::iid))
            *obj = static_cast<Vst::IHostApplication*> (this);
        else if (FUnknownPrivate::iidEqual (iid, Linux::IRunLoop::iid))
            *obj = static_cast<Linux::IRunLoop*> (this);
        else
            *obj = nullptr;

        if (*obj == nullptr)
            return kNoInterface;

        addRef();
        return kResultOk;
    }

    // Both bases declare FUnknown's counting. These overrides make both views share HostObject's
    // single count.
    uint32 PLUGIN_API addRef() override { return HostObject::addRef(); }
    uint32 PLUGIN_API release() override { return HostObject::release(); }

    // Copies each char of the name, terminator included, into the UTF-16 buffer, so the name must
    // stay shorter than 128 characters.
    tresult PLUGIN_API getName (Vst::String128 name) override
    {
        static constexpr char hostName[] = "Ombrix raw VST3 test host";
        std::copy (std::begin (hostName), std::end (hostName), name);
        return kResultOk;
    }

    // The module cannot have the host create objects. obj is nulled so that the caller is left
    // with no pointer.
    tresult PLUGIN_API createInstance (TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        return kNotImplemented;
    }

    // Registrations report success, but nothing is kept, so no handler or timer is ever called
    // back.
    tresult PLUGIN_API registerEventHandler (Linux::IEventHandler*, Linux::FileDescriptor) override { return kResultTrue; }
    tresult PLUGIN_API unregisterEventHandler (Linux::IEventHandler*) override { return kResultTrue; }
    tresult PLUGIN_API registerTimer (Linux::ITimerHandler*, Linux::TimerInterval) override { return kResultTrue; }
    tresult PLUGIN_API unregisterTimer (Linux::ITimerHandler*) override { return kResultTrue; }
};

// Parameter changes as a host hands them to process: fixed storage, so that the host side
// allocates nothing on the audio thread either.
class ParameterQueue final : public HostObject<Vst::IParamValueQueue>
{
public:
    Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    int32 PLUGIN_API getPointCount() override { return numPoints; }

    // An index outside the points added returns kResultFalse and leaves the outputs untouched.
    tresult PLUGIN_API getPoint (int32 index, int32& sampleOffset, Vst::ParamValue& value) override
    {
        if (index < 0 || index >= numPoints)
            return kResultFalse;

        sampleOffset = points[(size_t) index].first;
        value = points[(size_t) index].second;
        return kResultTrue;
    }

    // Points are kept in the order they were added, with no sorting by sample offset and no
    // merging of equal offsets. A ninth point is refused with kResultFalse, and index is left as
    // it was.
    tresult PLUGIN_API addPoint (int32 sampleOffset, Vst::ParamValue value, int32& index) override
    {
        if (numPoints == (int32) points.size())
            return kResultFalse;

        index = numPoints++;
        points[(size_t) index] = { sampleOffset, value };
        return kResultTrue;
    }

    // Public so that ParameterChanges can give a slot a new id and empty it. Points beyond
    // numPoints hold old values and are never read.
    Vst::ParamID id = 0;
    int32 numPoints = 0;
    std::array<std::pair<int32, Vst::ParamValue>, 8> points {};
};

class ParameterChanges final : public HostObject<Vst::IParameterChanges>
{
public:
    int32 PLUGIN_API getParameterCount() override { return numQueues; }

    // Null for any index outside the queues in use.
    Vst::IParamValueQueue* PLUGIN_API getParameterData (int32 index) override
    {
        return index >= 0 && index < numQueues ? &queues[(size_t) index] : nullptr;
    }

    // An id already present returns its own queue, with index set to its slot, so all points for
    // one parameter gather in one queue. A new id takes the next slot and starts empty. With all
    // 16 slots taken, the result is null.
    Vst::IParamValueQueue* PLUGIN_API addParameterData (const Vst::ParamID& id, int32& index) override
    {
        for (index = 0; index < numQueues; ++index)
            if (queues[(size_t) index].id == id)
                return &queues[(size_t) index];

        if (numQueues == (int32) queues.size())
            return nullptr;

        index = numQueues++;
        auto& queue = queues[(size_t) index];
        queue.id = id;
        queue.numPoints = 0;
        return &queue;
    }

    // Forgets the queues between process calls without touching their storage. The next
    // addParameterData resets each slot it reuses.
    void clear() { numQueues = 0; }

private:
    std::array<ParameterQueue, 16> queues;
    int32 numQueues = 0;
};
}
