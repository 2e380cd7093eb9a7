// One record on a message window's socket. A record is this header followed
// by `length` bytes of block; the socket keeps record boundaries
// (SOCK_SEQPACKET), so a record is exactly one read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace qn::platform::msgwin {

using window = uint64_t;

inline constexpr uint32_t kFrameMagic = 0x574D4E51;  // "QNMW" little-endian
inline constexpr uint16_t kFrameVersion = 1;
inline constexpr size_t kBlockMax = 4096;

enum frame_kind : uint16_t {
    kFrameSent = 1,    // a data block; answered by one result record
    kFramePosted = 2,  // a message without block; never answered
    kFrameResult = 3,  // the answer to the one sent record on its connection
};

struct frame_header {
    uint32_t magic;
    uint16_t version;
    uint16_t kind;
    uint64_t to;      // the window whose socket the record is for
    uint64_t from;    // the sending window, 0 for none
    uint64_t number;  // sent: the block's kind; posted: the message; result: the result
    uint64_t wparam;
    uint64_t length;  // bytes of block behind the header
};
static_assert(sizeof(frame_header) == 48);

inline constexpr size_t kRecordMax = sizeof(frame_header) + kBlockMax;

// A handle carries its process: (pid << 32) | n.
constexpr pid_t window_pid(window w) { return static_cast<pid_t>(w >> 32); }

}  // namespace qn::platform::msgwin
