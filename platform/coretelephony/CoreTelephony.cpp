/*
 * Carries the call functions to a TelephonyBackend or to the call's own record. The three hookable
 * functions each load a pointer from their slot and call it; the slot starts with the real
 * implementation, and a hook puts its own there. Dialling uses the backend bound to the process,
 * while answering uses the one the call came from. Null calls and absent backends give empty
 * results instead of errors.
 */
#include "coretelephony/CoreTelephony.h"

#include "coretelephony/TelephonyBackend.h"
#include "substrate/Hookable.h"

CTCallRef rv::coretelephony::realCTCallDial(const QString &number)
{
    std::shared_ptr<TelephonyBackend> backend = telephonyBackend();
    return backend ? backend->dial(number) : CTCallRef();
}

// Calls the real dial directly, not CTCallDial, so a hook on that function does not see calls
// dialled with an identifier.
CTCallRef rv::coretelephony::realCTCallDialWithID(const QString &number, qint64 /*callID*/)
{
    // The identifier only tags the request on the phone; the backend numbers its own calls.
    return realCTCallDial(number);
}

QString rv::coretelephony::realCTCallCopyAddress(void * /*allocator*/, CTCallRef call)
{
    return call ? call->address() : QString();
}

namespace {

// Registered at load so a hook installed before anything dials is seen by every caller.
int registerCallMetaType()
{
    return qRegisterMetaType<CTCallRef>("CTCallRef");
}
[[maybe_unused]] const int callMetaTypeId = registerCallMetaType();

// The slots stand above the registrations that take their addresses, since objects in one source
// file are initialised from top to bottom.
rv::substrate::HookSlot dialSlot{reinterpret_cast<void *>(&rv::coretelephony::realCTCallDial)};
rv::substrate::HookSlot dialWithIDSlot{reinterpret_cast<void *>(&rv::coretelephony::realCTCallDialWithID)};
rv::substrate::HookSlot copyAddressSlot{reinterpret_cast<void *>(&rv::coretelephony::realCTCallCopyAddress)};

// Reads the slot at each call, so a new hook counts from the next call on; an empty slot falls
// back to the real function. The slot holds a bare pointer, so the compiler cannot check that a
// replacement has the signature Fn.
template <class Fn>
Fn current(const rv::substrate::HookSlot &slot, Fn real)
{
    void *entry = slot.load(std::memory_order_acquire);
    return entry ? reinterpret_cast<Fn>(entry) : real;
}

} // namespace

CTCallRef CTCallDial(const QString &number)
{
    return current<CTCallDialFn>(dialSlot, &rv::coretelephony::realCTCallDial)(number);
}

CTCallRef CTCallDialWithID(const QString &number, qint64 callID)
{
    return current<CTCallDialWithIDFn>(dialWithIDSlot, &rv::coretelephony::realCTCallDialWithID)(number, callID);
}

QString CTCallCopyAddress(void *allocator, CTCallRef call)
{
    return current<CTCallCopyAddressFn>(copyAddressSlot, &rv::coretelephony::realCTCallCopyAddress)(
        allocator, std::move(call));
}

namespace {
rv::substrate::HookableFunction registerDial(reinterpret_cast<void *>(&CTCallDial), &dialSlot);
rv::substrate::HookableFunction registerDialWithID(reinterpret_cast<void *>(&CTCallDialWithID), &dialWithIDSlot);
rv::substrate::HookableFunction registerCopyAddress(reinterpret_cast<void *>(&CTCallCopyAddress), &copyAddressSlot);
} // namespace

namespace rv {

// The direction is taken from the first state alone: a call made as Incoming stays incoming after
// setState(CTCallStateDisconnected), and one made as Dialing never becomes so. The weak pointer
// keeps a held record from keeping its backend alive.
CallRecord::CallRecord(QString callID, QString address, CTCallState state, std::weak_ptr<TelephonyBackend> backend,
                       QString failure)
    : callID_(std::move(callID)), address_(std::move(address)), failure_(std::move(failure)),
      incoming_(state == CTCallStateIncoming), state_(state),
      backend_(std::move(backend))
{
}

} // namespace rv

std::optional<CTCall> CTCall::callForCTCallRef(const CTCallRef &ref)
{
    if (!ref)
        return std::nullopt;
    return CTCall(ref.get());
}

CTCallCenter::CTCallCenter(std::shared_ptr<rv::TelephonyBackend> backend) : backend_(std::move(backend)) {}

std::vector<CTCallRef> CTCallCenter::currentCalls() const
{
    // The local shared pointer keeps the backend alive until the query returns, even if the
    // process is bound to another meanwhile.
    std::shared_ptr<rv::TelephonyBackend> backend = backend_ ? backend_ : rv::telephonyBackend();
    return backend ? backend->currentCalls() : std::vector<CTCallRef>();
}

double CTCallGetStartTime(const CTCallRef &call)
{
    return call ? call->startTime() : 0.0;
}

bool CTCallAnswer(const CTCallRef &call)
{
    if (!call)
        return false;
    // Null once the backend that made the call is gone, even if another is bound by then; the
    // answer is then false.
    std::shared_ptr<rv::TelephonyBackend> backend = call->backend();
    return backend && backend->answer(call);
}
