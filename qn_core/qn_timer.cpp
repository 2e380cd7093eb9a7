// Periodic engine timers: 15 slots per engine, ticking on the process's
// timer thread.
#include <exception>

#include "qn_internal.h"

namespace qn {
namespace {

s_qn_engine_internal* checked(p_qn engine)
{
    QN_ASSERT(engine != nullptr, "engine");
    s_qn_engine_internal* in = qn_engine_internal(engine);
    QN_ASSERT(in != nullptr, "engine->internal");
    return in;
}

// What a callback throws is reported on its engine; the timer runs on.
void tick(void* user)
{
    auto* slot = static_cast<s_qn_timer*>(user);
    p_qn engine = slot->engine;
    slot->count += 1;
    try {
        slot->callback(engine, &slot->tag, slot->count, slot->handle);
    } catch (const engine_exception& x) {
        engine->error_push_str(engine, x.code(), 0, x.what(), 0);
    } catch (const std::exception& x) {
        engine->error_push_str(engine, QN_ERROR, 0, x.what(), 0);
    } catch (...) {
        engine->error_push_str(engine, QN_ERROR, 0, "Unknown exception in a timer callback.", 0);
    }
}

// Create and destroy take the engine's lock like every other engine
// service, so that threads sharing an engine never take one slot twice.
// Stopping waits for a running call of the timer, which may itself want the
// lock: it runs without it.
void* timer_create(p_qn engine, uint64_t msec, f_qn_timer_callback callback, t_qn_datum tag)
{
    QN_ASSERT(callback != nullptr, "callback");
    QN_ASSERT(msec != 0, "msec");
    s_qn_engine_internal* in = checked(engine);
    s_qn_timer* slot = nullptr;
    bool started = false;
    {
        qn_engine_guard guard(engine);
        for (s_qn_timer& t : in->timers)
            if (t.timer_id == 0) {
                slot = &t;
                break;
            }
        if (slot != nullptr) {
            // Everything a tick reads is in place before the timer can tick.
            slot->callback = callback;
            slot->tag = tag;
            slot->count = 0;
            slot->engine = engine;
            started = qn_platform_timer_start(static_cast<uint32_t>(msec), tick, slot, &slot->timer_id) != 0;
        }
    }
    if (slot == nullptr) {
        engine->error_push_code(engine, QN_RESOURCES, 0, QN_RES_TIMER_NO_SLOT);
        return nullptr;
    }
    if (!started) {
        engine->error_push_code(engine, QN_SYSTEM_ERROR, 0, QN_RES_TIMER_START);
        return nullptr;
    }
    return slot->handle;
}

// Stops the timer of a slot; the slot stays taken until its timer is gone.
bool stop_slot(p_qn engine, s_qn_timer* slot)
{
    uint64_t id = 0;
    {
        qn_engine_guard guard(engine);
        id = slot->timer_id;
    }
    bool stopped = id != 0 && qn_platform_timer_stop(static_cast<uint32_t>(id));
    qn_engine_guard guard(engine);
    if (slot->timer_id == id) slot->timer_id = 0;
    return stopped;
}

int64_t timer_destroy(p_qn engine, void* timer)
{
    s_qn_engine_internal* in = checked(engine);
    QN_ASSERT(timer != nullptr, "timer != QN_INVALID_AS_HANDLE");
    // Compared with the slots' addresses before anything reads through it.
    s_qn_timer* slot = nullptr;
    for (s_qn_timer& t : in->timers)
        if (static_cast<void*>(&t) == timer) slot = &t;
    QN_ASSERT(slot != nullptr, "timer of this engine");
    if (!stop_slot(engine, slot)) {
        engine->error_push_code(engine, QN_ERR_HANDLE, 0, QN_RES_TIMER_KILL);
        return QN_ERR_HANDLE;
    }
    return QN_OK;
}

}  // namespace

void qn_timers_stop_all(p_qn engine)
{
    s_qn_engine_internal* in = qn_engine_internal(engine);
    if (in == nullptr) return;
    for (s_qn_timer& t : in->timers) stop_slot(engine, &t);
}

void qn_populate_timers(p_qn engine)
{
    engine->sys.timer_create = timer_create;
    engine->sys.timer_destroy = timer_destroy;
}

}  // namespace qn
