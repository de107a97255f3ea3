// Registry of the LZ4 objects Java holds. Objects Java never deletes stay
// until the process ends.
#include "jni/lz4_objects.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace lz4jni {

// Ties native objects to numbers that a Java buffer can carry, and settles which call frees them.
// Create puts an Entry in the map under a fresh number, a Lease looks it up and marks it inUse for
// the length of a call, and Delete takes it out of the map. If the two overlap, whichever of
// Delete and the Lease finishes last calls Destroy. The map, last_number and the two flags change
// only under registry_mutex, while Destroy runs after the lock is released.
struct Entry {
    int kind;
    void* object;
    bool inUse = false;
    bool deleted = false;  // unregistered while in use: the holder frees it
};

namespace {

std::mutex registry_mutex;
// The map is allocated once and not destroyed, so it can still be used while static destructors
// run at process exit.
std::unordered_map<uintptr_t, Entry*>& Registry() {
    static auto* live = new std::unordered_map<uintptr_t, Entry*>;
    return *live;
}
uintptr_t last_number = 0;  // under registry_mutex; buffers never carry 0

void DeleteRefs(JNIEnv* env, jbyteArray* refs, int n) {
    for (int i = 0; i < n; ++i) {
        if (refs[i] != nullptr) env->DeleteGlobalRef(refs[i]);
    }
}

void Destroy(JNIEnv* env, Entry* entry) {
    if (entry->kind == DOruLZ4Compressor::kKind) {
        auto* c = static_cast<DOruLZ4Compressor*>(entry->object);
        jbyteArray refs[3] = {c->input[0], c->input[1], c->output};
        DeleteRefs(env, refs, 3);
        delete c;
    } else {
        auto* d = static_cast<JRfclz4Decompressor*>(entry->object);
        jbyteArray refs[3] = {d->output[0], d->output[1], d->input};
        DeleteRefs(env, refs, 3);
        delete d;
    }
    delete entry;
}

// The registry number a buffer carries, or 0 for anything we did not make.
uintptr_t NumberOf(JNIEnv* env, jobject buffer) {
    if (buffer == nullptr) return 0;
    void* address = env->GetDirectBufferAddress(buffer);
    if (address == nullptr || env->GetDirectBufferCapacity(buffer) != 0) return 0;
    return reinterpret_cast<uintptr_t>(address);
}

}  // namespace

jobject Create(JNIEnv* env, int kind, jbyteArray first, jbyteArray second, jbyteArray third) {
    if (first == nullptr || second == nullptr || third == nullptr) return nullptr;
    // refs starts as nulls, so DeleteRefs after a failure at, say, the second array releases the
    // first reference and skips the other two.
    jbyteArray refs[3] = {};
    jbyteArray arrays[3] = {first, second, third};
    for (int i = 0; i < 3; ++i) {
        refs[i] = static_cast<jbyteArray>(env->NewGlobalRef(arrays[i]));
        if (refs[i] == nullptr) {
            env->ExceptionClear();
            DeleteRefs(env, refs, 3);
            return nullptr;
        }
    }
    // The object owns the references once made.
    std::unique_ptr<Entry> entry(new (std::nothrow) Entry{kind, nullptr});
    if (entry != nullptr && kind == DOruLZ4Compressor::kKind) {
        auto* c = new (std::nothrow) DOruLZ4Compressor{{refs[0], refs[1]}, refs[2], {}};
        // A compressor whose block state is not ok is dropped and treated like a failed new; its
        // references are still in refs and are released below.
        if (c != nullptr && !c->blocks.ok()) {
            delete c;
            c = nullptr;
        }
        entry->object = c;
    } else if (entry != nullptr) {
        entry->object = new (std::nothrow) JRfclz4Decompressor{{refs[0], refs[1]}, refs[2], {}};
    }
    if (entry == nullptr || entry->object == nullptr) {
        DeleteRefs(env, refs, 3);
        return nullptr;
    }
    uintptr_t number = 0;
    {
        std::lock_guard<std::mutex> hold(registry_mutex);
        try {
            // If emplace throws, last_number has not moved and number stays 0, which the test
            // below reads as failure. The map holds only a plain pointer; entry still owns the
            // Entry until the buffer exists.
            Registry().emplace(last_number + 1, entry.get());
            number = ++last_number;
        } catch (const std::bad_alloc&) {
        }
    }
    if (number == 0) {
        Destroy(env, entry.release());
        return nullptr;
    }
    jobject buffer = env->NewDirectByteBuffer(reinterpret_cast<void*>(number), 0);
    if (buffer == nullptr) {
        env->ExceptionClear();
        {
            std::lock_guard<std::mutex> hold(registry_mutex);
            Registry().erase(number);
        }
        Destroy(env, entry.release());
        return nullptr;
    }
    entry.release();  // the registry owns it now
    return buffer;
}

Lease::Lease(JNIEnv* env, jobject buffer, int kind) : env_(env), entry_(nullptr) {
    uintptr_t number = NumberOf(env, buffer);
    if (number == 0) return;
    std::lock_guard<std::mutex> hold(registry_mutex);
    auto it = Registry().find(number);
    if (it == Registry().end() || it->second->kind != kind || it->second->inUse) return;
    entry_ = it->second;
    entry_->inUse = true;
}

Lease::~Lease() {
    if (entry_ == nullptr) return;
    bool orphaned = false;
    {
        std::lock_guard<std::mutex> hold(registry_mutex);
        entry_->inUse = false;
        // Read under the lock: a Delete that came earlier has set deleted, and one that comes
        // later finds inUse false and frees the entry itself.
        orphaned = entry_->deleted;
    }
    if (orphaned) Destroy(env_, entry_);
}

void* Lease::get() const { return entry_ != nullptr ? entry_->object : nullptr; }

void Delete(JNIEnv* env, jobject buffer, int kind) {
    uintptr_t number = NumberOf(env, buffer);
    if (number == 0) return;
    Entry* entry = nullptr;
    {
        std::lock_guard<std::mutex> hold(registry_mutex);
        auto it = Registry().find(number);
        if (it == Registry().end() || it->second->kind != kind) return;
        entry = it->second;
        Registry().erase(it);
        // The entry has left the map in both cases, so no new Lease can find it; with a call still
        // running, only the flag is set and ~Lease does the freeing.
        if (entry->inUse) {
            entry->deleted = true;
            return;
        }
    }
    Destroy(env, entry);
}

}  // namespace lz4jni
