// The parameter requests as they travel to a "_params" target: their
// numbers, the fixed part of each, where a name follows it, and the sizes of
// the replies; and the notifications the tree sends to its watchers. The
// server (qn_params.cpp) and the client slots (qn_params_client.cpp) read and
// build them from these alone. Every field is a
// 64-bit word in the machine's order (little-endian) unless it says
// otherwise; a name is UTF-8 with its zero byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qn_api.h"

namespace qn::sys::params {

inline constexpr uint64_t QN_MSG_PARAM_CREATE = 0x100100;
inline constexpr uint64_t QN_MSG_PARAM_DESTROY = 0x100101;
inline constexpr uint64_t QN_MSG_PARAM_CHILD_FROM_INDEX = 0x100116;
inline constexpr uint64_t QN_MSG_PARAM_CHILD_FROM_NAME = 0x100117;
inline constexpr uint64_t QN_MSG_PARAM_CHILD_COUNT = 0x100118;
inline constexpr uint64_t QN_MSG_PARAM_NAME = 0x100119;
inline constexpr uint64_t QN_MSG_PARAM_INFO = 0x10011A;
inline constexpr uint64_t QN_MSG_PARAM_READ = 0x10011B;
inline constexpr uint64_t QN_MSG_PARAM_WRITE = 0x10011C;
inline constexpr uint64_t QN_MSG_PARAM_PARENT = 0x10011D;
inline constexpr uint64_t QN_MSG_PARAM_RENAME = 0x10011E;
inline constexpr uint64_t QN_MSG_PARAM_NOTIFY_INSTALL = 0x10011F;
inline constexpr uint64_t QN_MSG_PARAM_NOTIFY_REMOVE = 0x100120;
inline constexpr uint64_t QN_MSG_PARAM_USER = 0x100121;

// A number with no name of its own that the parameter targets answer with
// nothing, as they do the test and idle messages.
inline constexpr uint64_t kMsgParamNoReply = 4098;

// Destroy, child count, name, info, read, parent, notify remove and user
// name one node (notify remove: one notify entry); NULL names the root.
struct handle_request {
    uint64_t handle;
};

struct create_request {
    uint64_t unused;
    uint64_t parent;
    uint64_t owner;
    uint64_t info;  // the initial datum
    uint64_t value;
    uint64_t user;
};

struct child_index_request {
    uint64_t connection;  // the client's; never read
    uint64_t parent;
    uint64_t index;
};

struct child_name_request {
    uint64_t connection;  // the client's; never read
    uint64_t parent;
};

struct write_request {
    uint64_t unused;
    uint64_t handle;
    uint64_t info;  // the datum; the reply is these two words as written
    uint64_t value;
};

struct rename_request {
    uint64_t connection;  // the client's; never read
    uint64_t handle;
};

// The name follows the channel type's one byte, unaligned.
struct notify_install_request {
    uint64_t handle;
    uint64_t notify_user_id;
    uint8_t channel_type;
};

// Where the fixed part of a named request ends and its name begins.
inline constexpr uint64_t kCreateName = sizeof(create_request);
inline constexpr uint64_t kChildNameName = sizeof(child_name_request);
inline constexpr uint64_t kRenameName = sizeof(rename_request);
inline constexpr uint64_t kInstallName = offsetof(notify_install_request, channel_type) + 1;

// Where the datum of a write lies in the request, and so in its reply.
inline constexpr uint64_t kWriteDatum = offsetof(write_request, info);

// A reply is one word (a handle, a count, an info word, a user value), a
// datum, or a name with its zero byte.
inline constexpr uint64_t kReplyWord = sizeof(uint64_t);
inline constexpr uint64_t kReplyDatum = sizeof(_s_qn_typed_datum);

static_assert(kCreateName == 48 && kChildNameName == 16 && kRenameName == 16 && kInstallName == 17);
static_assert(sizeof(child_index_request) == 24 && sizeof(write_request) == 32 && kWriteDatum == 16);
static_assert(kReplyDatum == 16);

// The notifications, each carrying one r_param_ntfy_msg.
inline constexpr uint64_t QN_MSG_PARAM_NTFY_CLOSE = 4101;
inline constexpr uint64_t QN_MSG_PARAM_ADDED = 4110;
inline constexpr uint64_t QN_MSG_PARAM_CHANGING = 4111;
inline constexpr uint64_t QN_MSG_PARAM_CHANGED = 4112;
inline constexpr uint64_t QN_MSG_PARAM_REMOVING = 4113;
inline constexpr uint64_t QN_MSG_PARAM_REMOVED = 4114;
inline constexpr uint64_t QN_MSG_PARAM_RENAMING = 4115;

// A notification's datum is 0 for a renaming.
struct r_param_ntfy_msg {
    uint64_t param;
    uint64_t parent;
    uint64_t notify_user_id;
    uint64_t info;
    uint64_t value;
    uint8_t flag;
    uint8_t unused[7];
};
static_assert(sizeof(r_param_ntfy_msg) == 48);

}  // namespace qn::sys::params
