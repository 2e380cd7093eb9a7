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

void push(p_qn engine, int64_t code, uint64_t flags, const std::string& text)
{
    p_qn_str owned = engine->str.unmanaged_str(engine, text.c_str());
    engine->error_push_str(engine, code, flags, owned, 1);
}

uint64_t number(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }

// A request: fixed words, then an optional name. Small ones stay on the
// stack; a notifier's nested request builds its own.
class request {
public:
    request(uint64_t fixed, p_qn_str name = nullptr)
    {
        const size_t name_bytes = name != nullptr ? std::strlen(name) + 1 : 0;
        bytes_ = fixed + name_bytes;
        if (bytes_ > sizeof small_) {
            large_.resize(bytes_);
            data_ = large_.data();
        }
        std::memset(data_, 0, bytes_);
        if (name != nullptr) std::memcpy(data_ + fixed, name, name_bytes);
    }
    request(const request&) = delete;
    request& operator=(const request&) = delete;

    void put(uint64_t at, uint64_t w) { std::memcpy(data_ + at, &w, sizeof w); }
    void put_byte(uint64_t at, uint8_t b) { data_[at] = b; }

    // The send's result; the reply is then in size() and reply().
    int64_t send(p_qn engine, void* channel, uint64_t msg)
    {
        size_ = bytes_;
        reply_ = data_;
        return engine->msg.chan_send(engine, &size_, &reply_, msg, channel);
    }
    uint64_t size() const { return size_; }
    // The reply's first word when it is exactly `expected` bytes, else
    // false.
    bool reply_is(uint64_t expected) const { return reply_ != nullptr && size_ == expected; }
    uint64_t reply_word() const
    {
        uint64_t w = 0;
        std::memcpy(&w, reply_, sizeof w);
        return w;
    }
    const void* reply() const { return reply_; }

private:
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
    if (r == QN_OK && !q.reply_is(expected)) return QN_ERR_SIZE;
    return r;
}

void* create(p_qn engine, void* hMsg, p_qn_str Name, void* Parent, void* owner, p_qn_typed_datum init, uint64_t Addr)
{
    request q(kCreateName, Name != nullptr ? Name : "");
    q.put(8, number(Parent));
    q.put(16, number(owner));
    if (init != nullptr) {
        q.put(24, init->info);
        q.put(32, init->value.uint);
    }
    q.put(40, Addr);
    int64_t r = checked(q.send(engine, hMsg, QN_MSG_PARAM_CREATE), q, 8);
    return r == QN_OK ? reinterpret_cast<void*>(q.reply_word()) : nullptr;
}

int64_t destroy(p_qn engine, void* hMsg, void* Param)
{
    request q(8);
    q.put(0, number(Param));
    return q.send(engine, hMsg, QN_MSG_PARAM_DESTROY);
}

int64_t name(p_qn engine, void* hMsg, void* Param, pp_qn_str Name)
{
    request q(8);
    q.put(0, number(Param));
    int64_t r = q.send(engine, hMsg, QN_MSG_PARAM_NAME);
    if (r != QN_OK) return r;
    if (q.reply() == nullptr || q.size() == 0 || static_cast<const char*>(q.reply())[q.size() - 1] != '\0')
        return QN_ERR_SIZE;
    if (Name != nullptr) *Name = static_cast<p_qn_str>(q.reply());
    return QN_OK;
}

int64_t child_count(p_qn engine, void* hMsg, void* Parent, p_qn_sint count)
{
    if (count != nullptr) *count = 0;
    request q(8);
    q.put(0, number(Parent));
    int64_t r = checked(q.send(engine, hMsg, QN_MSG_PARAM_CHILD_COUNT), q, 8);
    if (r == QN_OK) {
        if (count != nullptr) *count = static_cast<int64_t>(q.reply_word());
        return QN_OK;
    }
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
    request q(24);
    q.put(0, number(hMsg));
    q.put(8, number(Parent));
    q.put(16, static_cast<uint64_t>(Index));
    int64_t r = checked(q.send(engine, hMsg, QN_MSG_PARAM_CHILD_FROM_INDEX), q, 8);
    return r == QN_OK ? reinterpret_cast<void*>(q.reply_word()) : nullptr;
}

void* child_from_name(p_qn engine, void* hMsg, void* Parent, p_qn_str Name)
{
    p_qn_str shown = Name != nullptr ? Name : "";
    request q(kChildNameName, shown);
    q.put(0, number(hMsg));
    q.put(8, number(Parent));
    int64_t r = checked(q.send(engine, hMsg, QN_MSG_PARAM_CHILD_FROM_NAME), q, 8);
    if (r == QN_OK) return reinterpret_cast<void*>(q.reply_word());
    push(engine, r, QN_NOTIFY_INFORMATION, std::string("Failed to find child parameter from name ") + shown);
    return nullptr;
}

int64_t user(p_qn engine, void* hMsg, void* Param, p_qn_uint value)
{
    request q(8);
    q.put(0, number(Param));
    int64_t r = checked(q.send(engine, hMsg, QN_MSG_PARAM_USER), q, 8);
    if (r == QN_OK && value != nullptr) *value = q.reply_word();
    return r;
}

int64_t rename(p_qn engine, void* hMsg, void* Param, p_qn_str Name)
{
    p_qn_str shown = Name != nullptr ? Name : "";
    request q(kRenameName, shown);
    q.put(0, number(hMsg));
    q.put(8, number(Param));
    int64_t r = q.send(engine, hMsg, QN_MSG_PARAM_RENAME);
    if (r != QN_OK) push(engine, r, QN_NOTIFY_INFORMATION, std::string("Failed to rename parameter ") + shown);
    return r;
}

// Info, read and write look at the reply's size before the result.
int64_t info(p_qn engine, void* hMsg, void* Param, p_qn_datum_info value)
{
    request q(8);
    q.put(0, number(Param));
    int64_t r = q.send(engine, hMsg, QN_MSG_PARAM_INFO);
    if (!q.reply_is(8)) return QN_ERR_SIZE;
    if (r == QN_OK && value != nullptr) *value = q.reply_word();
    return r;
}

int64_t parent(p_qn engine, void* hMsg, void* Param, ph_qn_parameter Parent)
{
    request q(8);
    q.put(0, number(Param));
    int64_t r = checked(q.send(engine, hMsg, QN_MSG_PARAM_PARENT), q, 8);
    if (r == QN_OK && Parent != nullptr) *Parent = reinterpret_cast<void*>(q.reply_word());
    return r;
}

int64_t read(p_qn engine, void* hMsg, void* Param, p_qn_typed_datum Datum)
{
    request q(8);
    q.put(0, number(Param));
    int64_t r = q.send(engine, hMsg, QN_MSG_PARAM_READ);
    if (!q.reply_is(16)) return QN_ERR_SIZE;
    if (r == QN_OK && Datum != nullptr) std::memcpy(Datum, q.reply(), 16);
    return r;
}

int64_t write(p_qn engine, void* hMsg, void* Param, p_qn_typed_datum Datum)
{
    request q(32);
    q.put(8, number(Param));
    if (Datum != nullptr) {
        q.put(16, Datum->info);
        q.put(24, Datum->value.uint);
    }
    int64_t r = q.send(engine, hMsg, QN_MSG_PARAM_WRITE);
    if (!q.reply_is(16)) return QN_ERR_SIZE;
    if (r == QN_OK && Datum != nullptr) std::memcpy(Datum, q.reply(), 16);
    return r;
}

int64_t notify_install(p_qn engine, void* hMsg, void* Param, p_qn_str trgt, uint8_t chn_typ, uint64_t notify_user_id,
                       ph_qn_param_ntfy pntfy)
{
    request q(kInstallName, trgt != nullptr ? trgt : "");
    q.put(0, number(Param));
    q.put(8, notify_user_id);
    q.put_byte(16, chn_typ);
    int64_t r = checked(q.send(engine, hMsg, QN_MSG_PARAM_NOTIFY_INSTALL), q, 8);
    if (r == QN_OK && pntfy != nullptr) *pntfy = reinterpret_cast<void*>(q.reply_word());
    return r;
}

int64_t notify_remove(p_qn engine, void* hMsg, void* ntfy)
{
    request q(8);
    q.put(0, number(ntfy));
    return q.send(engine, hMsg, QN_MSG_PARAM_NOTIFY_REMOVE);
}

}  // namespace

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
