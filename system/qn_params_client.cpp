// The fourteen parameter slots: each builds one request in its own call's
// storage, sends it on the caller's channel to a "_params" target and reads
// the reply only once its size and pointer are what the request gives.
#include <cstring>
#include <string>
#include <vector>

#include "qn_params_internal.h"
#include "qn_system_internal.h"

namespace qn::sys {
namespace {

using namespace params;

// Turns the text into an engine string with unmanaged_str and pushes it as an error carrying the
// given code and flags.
void push(p_qn engine, int64_t code, uint64_t flags, const std::string& text)
{
    p_qn_str owned = engine->str.unmanaged_str(engine, text.c_str());
    engine->error_push_str(engine, code, flags, owned, 1);
}

// Handles travel as the integer value of the pointer, so a null handle becomes 0, which the
// targets read as the root.
uint64_t number(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }

// A request: its fixed part, and for a named one the name from NameAt on.
// Small ones stay on the stack; a notifier's nested request builds its own.
class request {
public:
    // The whole struct is the request and no name follows it, so sizeof(Fixed) bytes are sent.
    template <typename Fixed>
    explicit request(const Fixed& fixed) : request(&fixed, sizeof fixed, nullptr)
    {
    }
    // NameAt is the byte at which the name starts, and only that many bytes of the struct are
    // sent; for notify_install_request, kInstallName is 17 while the struct is 24 bytes, so its
    // padding is left out and the name starts right after the channel-type byte.
    template <uint64_t NameAt, typename Fixed>
    static request named(const Fixed& fixed, p_qn_str name)
    {
        static_assert(NameAt <= sizeof(Fixed));
        // A null name is sent as an empty one, so a named request always carries at least the zero
        // byte.
        return request(&fixed, NameAt, name != nullptr ? name : "");
    }
    // data_ can point into this object's own small_ buffer, so a copy would still point at the
    // source; named() returns by value only through C++17's guaranteed elision.
    request(const request&) = delete;
    request& operator=(const request&) = delete;

    // The send's result; the reply is then in size() and reply().
    int64_t send(p_qn engine, void* channel, uint64_t msg)
    {
        // chan_send gets the request through the same two variables it fills with the reply, so
        // both are reset to the request before each send.
        size_ = bytes_;
        reply_ = data_;
        return engine->msg.chan_send(engine, &size_, &reply_, msg, channel);
    }
    uint64_t size() const { return size_; }
    // Whether there is a reply of exactly `expected` bytes.
    bool reply_is(uint64_t expected) const { return reply_ != nullptr && size_ == expected; }
    // Only valid after reply_is(kReplyWord) has held; memcpy reads the word whatever the reply's
    // alignment.
    uint64_t reply_word() const
    {
        uint64_t w = 0;
        std::memcpy(&w, reply_, sizeof w);
        return w;
    }
    const void* reply() const { return reply_; }

private:
    request(const void* fixed, uint64_t fixed_bytes, p_qn_str name)
    {
        // The name's length counts its zero byte: "gain" gives 5, so a create request is 48 + 5 =
        // 53 bytes.
        const size_t name_bytes = name != nullptr ? std::strlen(name) + 1 : 0;
        bytes_ = fixed_bytes + name_bytes;
        // Requests over 256 bytes move to the vector, e.g. a rename with a 300-character name: 16
        // + 301 = 317.
        if (bytes_ > sizeof small_) {
            large_.resize(bytes_);
            data_ = large_.data();
        }
        std::memcpy(data_, fixed, fixed_bytes);
        if (name != nullptr) std::memcpy(data_ + fixed_bytes, name, name_bytes);
    }

    unsigned char small_[256];
    std::vector<unsigned char> large_;
    unsigned char* data_ = small_;
    uint64_t bytes_ = 0;
    uint64_t size_ = 0;
    void* reply_ = nullptr;
};

// A successful send whose reply is not what the request gives is a size
// error.
int64_t checked(int64_t r, const request& q, uint64_t expected)
{
    // Only a success is checked; a failing result passes through whatever the reply looks like.
    if (r == QN_OK && !q.reply_is(expected)) return QN_ERR_SIZE;
    return r;
}

void* create(p_qn engine, void* hMsg, p_qn_str Name, void* Parent, void* owner, p_qn_typed_datum init, uint64_t Addr)
{
    create_request fixed{};
    fixed.parent = number(Parent);
    fixed.owner = number(owner);
    if (init != nullptr) {
        fixed.info = init->info;
        fixed.value = init->value.uint;
    }
    fixed.user = Addr;
    auto q = request::named<kCreateName>(fixed, Name);
    int64_t r = checked(q.send(engine, hMsg, QN_MSG_PARAM_CREATE), q, kReplyWord);
    return r == QN_OK ? reinterpret_cast<void*>(q.reply_word()) : nullptr;
}

int64_t destroy(p_qn engine, void* hMsg, void* Param)
{
    request q(handle_request{number(Param)});
    return q.send(engine, hMsg, QN_MSG_PARAM_DESTROY);
}

int64_t name(p_qn engine, void* hMsg, void* Param, pp_qn_str Name)
{
    request q(handle_request{number(Param)});
    int64_t r = q.send(engine, hMsg, QN_MSG_PARAM_NAME);
    if (r != QN_OK) return r;
    // The reply must be non-empty and end in a zero byte to be read as a C string; Name receives
    // the reply pointer itself.
    if (q.reply() == nullptr || q.size() == 0 || static_cast<const char*>(q.reply())[q.size() - 1] != '\0')
        return QN_ERR_SIZE;
    if (Name != nullptr) *Name = static_cast<p_qn_str>(q.reply());
    return QN_OK;
}

int64_t child_count(p_qn engine, void* hMsg, void* Parent, p_qn_sint count)
{
    // Zeroed first, so every failure leaves a count of 0.
    if (count != nullptr) *count = 0;
    request q(handle_request{number(Parent)});
    int64_t r = checked(q.send(engine, hMsg, QN_MSG_PARAM_CHILD_COUNT), q, kReplyWord);
    if (r == QN_OK) {
        if (count != nullptr) *count = static_cast<int64_t>(q.reply_word());
        return QN_OK;
    }
    // The error names the parent by its name, or by its hex handle if that lookup, itself a second
    // send, fails; a null parent keeps this default text.
    std::string shown = "Quenor";
    if (Parent != nullptr) {
        p_qn_str found = nullptr;
        if (engine->param.name(engine, hMsg, Parent, &found) == QN_OK) shown = found;
        else shown = engine->str.uint_to_hex(engine, number(Parent));
    }
    push(engine, r, 0, "Parameter " + shown + " child count retrieve failed.");
    return r;
}

void* child_from_index(p_qn engine, void* hMsg, void* Parent, int64_t Index)
{
    // A negative index becomes a huge unsigned word, e.g. -1 is sent as 0xFFFFFFFFFFFFFFFF.
    request q(child_index_request{number(hMsg), number(Parent), static_cast<uint64_t>(Index)});
    int64_t r = checked(q.send(engine, hMsg, QN_MSG_PARAM_CHILD_FROM_INDEX), q, kReplyWord);
    return r == QN_OK ? reinterpret_cast<void*>(q.reply_word()) : nullptr;
}

void* child_from_name(p_qn engine, void* hMsg, void* Parent, p_qn_str Name)
{
    p_qn_str shown = Name != nullptr ? Name : "";
    auto q = request::named<kChildNameName>(child_name_request{number(hMsg), number(Parent)}, shown);
    int64_t r = checked(q.send(engine, hMsg, QN_MSG_PARAM_CHILD_FROM_NAME), q, kReplyWord);
    if (r == QN_OK) return reinterpret_cast<void*>(q.reply_word());
    // A failed lookup is pushed with the information flag before null is returned.
    push(engine, r, QN_NOTIFY_INFORMATION, std::string("Failed to find child parameter from name ") + shown);
    return nullptr;
}

int64_t user(p_qn engine, void* hMsg, void* Param, p_qn_uint value)
{
    request q(handle_request{number(Param)});
    int64_t r = checked(q.send(engine, hMsg, QN_MSG_PARAM_USER), q, kReplyWord);
    if (r == QN_OK && value != nullptr) *value = q.reply_word();
    return r;
}

int64_t rename(p_qn engine, void* hMsg, void* Param, p_qn_str Name)
{
    p_qn_str shown = Name != nullptr ? Name : "";
    auto q = request::named<kRenameName>(rename_request{number(hMsg), number(Param)}, shown);
    // Only the result is checked here; the reply's size is not.
    int64_t r = q.send(engine, hMsg, QN_MSG_PARAM_RENAME);
    if (r != QN_OK) push(engine, r, QN_NOTIFY_INFORMATION, std::string("Failed to rename parameter ") + shown);
    return r;
}

// Info, read and write look at the reply's size before the result.
int64_t info(p_qn engine, void* hMsg, void* Param, p_qn_datum_info value)
{
    request q(handle_request{number(Param)});
    int64_t r = q.send(engine, hMsg, QN_MSG_PARAM_INFO);
    // A reply of the wrong size gives QN_ERR_SIZE even when the send itself failed, hiding that
    // result.
    if (!q.reply_is(kReplyWord)) return QN_ERR_SIZE;
    if (r == QN_OK && value != nullptr) *value = q.reply_word();
    return r;
}

int64_t parent(p_qn engine, void* hMsg, void* Param, ph_qn_parameter Parent)
{
    request q(handle_request{number(Param)});
    int64_t r = checked(q.send(engine, hMsg, QN_MSG_PARAM_PARENT), q, kReplyWord);
    if (r == QN_OK && Parent != nullptr) *Parent = reinterpret_cast<void*>(q.reply_word());
    return r;
}

int64_t read(p_qn engine, void* hMsg, void* Param, p_qn_typed_datum Datum)
{
    request q(handle_request{number(Param)});
    int64_t r = q.send(engine, hMsg, QN_MSG_PARAM_READ);
    if (!q.reply_is(kReplyDatum)) return QN_ERR_SIZE;
    // The reply's 16 bytes replace the whole datum, info word and value alike.
    if (r == QN_OK && Datum != nullptr) std::memcpy(Datum, q.reply(), kReplyDatum);
    return r;
}

int64_t write(p_qn engine, void* hMsg, void* Param, p_qn_typed_datum Datum)
{
    // A null Datum sends a zeroed datum, and nothing is copied back.
    write_request fixed{};
    fixed.handle = number(Param);
    if (Datum != nullptr) {
        fixed.info = Datum->info;
        fixed.value = Datum->value.uint;
    }
    request q(fixed);
    int64_t r = q.send(engine, hMsg, QN_MSG_PARAM_WRITE);
    if (!q.reply_is(kReplyDatum)) return QN_ERR_SIZE;
    if (r == QN_OK && Datum != nullptr) std::memcpy(Datum, q.reply(), kReplyDatum);
    return r;
}

int64_t notify_install(p_qn engine, void* hMsg, void* Param, p_qn_str trgt, uint8_t chn_typ, uint64_t notify_user_id,
                       ph_qn_param_ntfy pntfy)
{
    // The target name begins at byte 17, and a null trgt is sent as an empty name.
    auto q = request::named<kInstallName>(notify_install_request{number(Param), notify_user_id, chn_typ}, trgt);
    int64_t r = checked(q.send(engine, hMsg, QN_MSG_PARAM_NOTIFY_INSTALL), q, kReplyWord);
    if (r == QN_OK && pntfy != nullptr) *pntfy = reinterpret_cast<void*>(q.reply_word());
    return r;
}

int64_t notify_remove(p_qn engine, void* hMsg, void* ntfy)
{
    request q(handle_request{number(ntfy)});
    return q.send(engine, hMsg, QN_MSG_PARAM_NOTIFY_REMOVE);
}

}  // namespace

// Fills all fourteen param slots; child_count reaches name through engine->param, so both must be
// installed before it runs.
void install_parameters(p_qn engine)
{
    auto& s = engine->param;
    s.create = create;
    s.destroy = destroy;
    s.child_count = child_count;
    s.child_from_index = child_from_index;
    s.child_from_name = child_from_name;
    s.name = name;
    s.user = user;
    s.rename = rename;
    s.info = info;
    s.parent = parent;
    s.read = read;
    s.write = write;
    s.notify_install = notify_install;
    s.notify_remove = notify_remove;
}

}  // namespace qn::sys
