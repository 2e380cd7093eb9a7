// While one of these lives, the protocol's reads on the port of a chosen
// simulated light source start once the device has sent every reply due
// before the read would end (its limit, or the exchange's bound): a device on
// time is on time however late a busy machine runs the simulator's thread.
// The wait never outlasts the bound, which ends the exchange whatever the
// device does. Other ports read as ever.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "comport_ctrl.h"
#include "lumisim.h"

namespace lumivex::test {

class AnsweredReads {
public:
    AnsweredReads() : read_(cpCommRead), write_(cpCommWrite)
    {
        std::lock_guard<std::mutex> g(lock());
        self() = this;
        cpCommRead = answered_read;
        cpCommWrite = counted_write;
    }
    ~AnsweredReads()
    {
        std::lock_guard<std::mutex> g(lock());
        cpCommRead = read_;
        cpCommWrite = write_;
        self() = nullptr;
    }
    AnsweredReads(const AnsweredReads&) = delete;
    AnsweredReads& operator=(const AnsweredReads&) = delete;

    // The next port written to, before the device has taken in anything
    // more, is the line to `device`.
    void next(lumisim::Simulator& device)
    {
        std::lock_guard<std::mutex> g(lock());
        device_ = &device;
        handle_ = nullptr;
        written_ = device.received();
    }

private:
    static std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }
    static AnsweredReads*& self()
    {
        static AnsweredReads* s = nullptr;
        return s;
    }

    static int64_t counted_write(qn::p_qn engine, void* id, char* buffer, int64_t n)
    {
        qn::f_qn_sys_comm_write write = nullptr;
        {
            std::lock_guard<std::mutex> g(lock());
            write = self() ? self()->write_ : engine->sys.comm_write;
        }
        const int64_t r = write(engine, id, buffer, n);
        std::lock_guard<std::mutex> g(lock());
        AnsweredReads* s = self();
        if (s && s->device_ && (s->handle_ == nullptr || s->handle_ == id)) {
            s->handle_ = id;
            if (r == qn::QN_OK) s->written_ += n;
        }
        return r;
    }

    static int64_t answered_read(qn::p_qn engine, void* id, char* buffer, int64_t n)
    {
        qn::f_qn_sys_comm_read read = engine->sys.comm_read;
        lumisim::Simulator* device = nullptr;
        int64_t written = 0;
        {
            std::lock_guard<std::mutex> g(lock());
            if (AnsweredReads* s = self()) {
                read = s->read_;
                if (s->handle_ == id) {
                    device = s->device_;
                    written = s->written_;
                }
            }
        }
        if (device != nullptr) {
            const int64_t now =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                    .count();
            int64_t ends = now + (500 + 100 * n) * 1'000'000;
            std::chrono::milliseconds within(20000);
            const int64_t bound = cpCommBound ? cpCommBound(0) : 0;
            if (cpCommBound) cpCommBound(bound);
            if (bound != 0) {
                ends = std::min(ends, bound);
                within = std::min(within, std::chrono::milliseconds(std::max<int64_t>((bound - now) / 1'000'000, 0)));
            }
            (void)device->wait_replied(written, within, ends);
        }
        return read(engine, id, buffer, n);
    }

    const qn::f_qn_sys_comm_read read_;
    const qn::f_qn_sys_comm_write write_;
    lumisim::Simulator* device_ = nullptr;
    void* handle_ = nullptr;
    int64_t written_ = 0;
};

}  // namespace lumivex::test
