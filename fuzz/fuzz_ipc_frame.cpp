// One record from a fixed peer (this process) through the frame checks and
// the window procedures of an engine window and an IPC target's window, with
// a live pool holding one taken slot and a live engine list.
//
// Input: a first byte of flags, then the record (header and block). The
// handles and the slot word are new in every run, so the flags put the live
// ones in:
//   bit 0  the record goes to the target's window, else the engine window
//   bit 1  header `to` = that window
//   bit 2  header `from` = the engine window
//   bit 3  block word 0 (the sender window, or the announced one) = the engine window
//   bit 4  block word 1 = the taken slot's word
//   bit 5  header `wParam` = the engine window
//
// A refused record calls nothing and writes nothing; a delivered block is
// never read past its end; no slot moves; the list holds only windows of
// the sending process.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_engine.h"
#include "qn_internal.h"
#include "qn_messages_internal.h"
#include "qn_system_internal.h"
#include "system_module.h"

namespace {

using namespace qn;
namespace mw = platform::msgwin;
namespace im = sys::msg;

struct live {
    p_qn engine = nullptr;
    im::r_msg_target* target = nullptr;
    uint64_t slot = 0;
    std::vector<const void*> slots;
    bool called = false;
    uint64_t sum = 0;
};

live g;

// Answers with as many bytes as the number's low bits ask for, up to past the
// block, so that the reply checks run too.
int64_t fuzz_target(p_qn, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t msg, uint64_t)
{
    static unsigned char answer[4200];
    g.called = true;
    if (size != nullptr && *size > 0) {
        if (*size > im::QN_IPC_PACKET_MAX - im::QN_IPC_HEADER) std::abort();
        const auto* bytes = static_cast<const unsigned char*>(*packet);
        for (uint64_t i = 0; i < *size; ++i) g.sum += bytes[i];
    }
    if (size != nullptr && (msg & 1) != 0) {
        *size = (msg >> 1) % sizeof answer;
        *packet = answer;
    }
    return msg == im::QN_MSG_TEST ? QN_OK : static_cast<int64_t>(msg & 0xFF);
}

void quiet_notice(p_qn, uint64_t, p_qn_str) {}

void make_target()
{
    g.target = static_cast<im::r_msg_target*>(g.engine->msg.trgt_create(g.engine, "fuzz", im::QN_CHANNEL_IPC, 0, fuzz_target));
    if (g.target == nullptr || g.target->window_handle == im::kNoWindow) {
        p_qn_str text = nullptr;
        g.engine->error_pop(g.engine, nullptr, &text, nullptr);
        std::fprintf(stderr, "no target: %s\n", text != nullptr ? text : "");
        std::abort();
    }
}

void set_up()
{
    static std::string folder = [] {
        char name[] = "/tmp/fuzz_ipc_frame.XXXXXX";
        if (mkdtemp(name) == nullptr) std::abort();
        return std::string(name);
    }();
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
    g.engine = fuzz::populated_engine("fuzz_ipc_frame");
    g.engine->local.notify_send = quiet_notice;
    if (system_init(g.engine) != QN_OK || im::messages_of(g.engine)->engine_window == im::kNoWindow) std::abort();
    make_target();
    g.slot = im::ipc_take_slot_for_test(g.engine, im::messages_of(g.engine)->engine_window);
    if (g.slot == 0) std::abort();
    g.slots = im::ipc_pool().slots;
}

void put_word(std::vector<unsigned char>& record, size_t at, uint64_t value)
{
    if (record.size() >= at + sizeof value) std::memcpy(record.data() + at, &value, sizeof value);
}

// Every listed engine goes again, as at its shutdown.
void empty_engine_list()
{
    for (const im::engine_row& row : im::ipc_engine_rows()) mw::broadcast(im::shutdown_message(), row.handle, row.handle);
    mw::pump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g.engine == nullptr) set_up();
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    std::vector<unsigned char> record(data + 1, data + size);
    const im::window engine_window = im::messages_of(g.engine)->engine_window;
    const im::window to = (flags & 1) != 0 ? g.target->window_handle : engine_window;
    const size_t header = sizeof(mw::frame_header);
    if ((flags & 2) != 0) put_word(record, offsetof(mw::frame_header, to), to);
    if ((flags & 4) != 0) put_word(record, offsetof(mw::frame_header, from), engine_window);
    if ((flags & 8) != 0) put_word(record, header, engine_window);
    if ((flags & 16) != 0) put_word(record, header + 8, g.slot);
    if ((flags & 32) != 0) put_word(record, offsetof(mw::frame_header, wparam), engine_window);

    g.called = false;
    const uint64_t ring = im::ipc_ring_taken();
    const size_t rows = im::ipc_engine_rows().size();
    int64_t result = 0;
    const bool kept = mw::receive_record(to, getpid(), record.data(), record.size(), &result);
    if (!kept && (g.called || im::ipc_ring_taken() != ring || im::ipc_engine_rows().size() != rows)) std::abort();
    mw::pump();  // what was posted runs now

    if (im::ipc_pool().slots != g.slots) std::abort();
    for (const im::engine_row& row : im::ipc_engine_rows())
        if (mw::window_pid(row.handle) != getpid()) std::abort();
    empty_engine_list();
    while (g.engine->error_pop(g.engine, nullptr, nullptr, nullptr) == QN_OK) {
    }
    // Connects pile up connections on the target; a new one starts bare.
    if (g.target->connection_count > 256) {
        g.engine->msg.trgt_destroy(g.engine, g.target);
        make_target();
    }
    return 0;
}
