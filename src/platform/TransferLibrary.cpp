/*
 * Opens libcurl at run time and hands out its functions as one table of pointers. The first call
 * of transferLibrary() runs load(), which opens the library, looks up each function by name and
 * then runs libcurl's global set-up. The outcome, good or bad, is kept for the process and shared
 * by later callers. The table is handed out only when all three steps succeeded.
 */
#include "platform/TransferLibrary.h"

#include <dlfcn.h>

namespace platform {

namespace {

constexpr const char* kLibraryName = "libcurl.so.4";

struct Loaded {
    TransferLibrary library{};
    std::string error;
    bool ok = false;
};

template <typename Function>
bool resolve(void* handle, const char* name, Function& function, std::string& error) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    // Only the first missing name is recorded, so the message points at one function even if the
    // caller goes on.
    if (!function && error.empty()) error = std::string(kLibraryName) + " has no " + name;
    return function != nullptr;
}

Loaded load() {
    Loaded loaded;
    // Kept open for the process's life.
    void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // The text belongs to the loader and a later dl call may replace it, so it is copied into
        // the string at once.
        const char* reason = dlerror();
        loaded.error = reason ? reason : std::string(kLibraryName) + " could not be opened";
        return loaded;
    }
    TransferLibrary& l = loaded.library;
    std::string& e = loaded.error;
    // The chain stops at the first failure and leaves the remaining pointers null, as `library{}`
    // set them; `ok` then stays false, so nobody receives the half-filled table.
    bool all = resolve(handle, "curl_global_init", l.global_init, e) &&
               resolve(handle, "curl_free", l.free, e) &&
               resolve(handle, "curl_easy_init", l.easy_init, e) &&
               resolve(handle, "curl_easy_setopt", l.easy_setopt, e) &&
               resolve(handle, "curl_easy_getinfo", l.easy_getinfo, e) &&
               resolve(handle, "curl_easy_cleanup", l.easy_cleanup, e) &&
               resolve(handle, "curl_easy_strerror", l.easy_strerror, e) &&
               resolve(handle, "curl_slist_append", l.slist_append, e) &&
               resolve(handle, "curl_slist_free_all", l.slist_free_all, e) &&
               resolve(handle, "curl_multi_init", l.multi_init, e) &&
               resolve(handle, "curl_multi_setopt", l.multi_setopt, e) &&
               resolve(handle, "curl_multi_add_handle", l.multi_add_handle, e) &&
               resolve(handle, "curl_multi_remove_handle", l.multi_remove_handle, e) &&
               resolve(handle, "curl_multi_socket_action", l.multi_socket_action, e) &&
               resolve(handle, "curl_multi_info_read", l.multi_info_read, e) &&
               resolve(handle, "curl_multi_cleanup", l.multi_cleanup, e) &&
               resolve(handle, "curl_url", l.url, e) &&
               resolve(handle, "curl_url_set", l.url_set, e) &&
               resolve(handle, "curl_url_get", l.url_get, e) &&
               resolve(handle, "curl_url_cleanup", l.url_cleanup, e);
    if (!all) return loaded;
    // Must follow the lookups: both the set-up and the text for its failure go through pointers
    // resolved above.
    if (CURLcode code = l.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        e = std::string(kLibraryName) + " could not be set up: " + l.easy_strerror(code);
        return loaded;
    }
    loaded.ok = true;
    return loaded;
}

const Loaded& loaded() {
    // Initialisation of a local static runs once, and threads arriving meanwhile wait for it. A
    // failed load is remembered too, not tried again.
    static const Loaded* result = new Loaded(load());  // never freed: used until exit
    return *result;
}

}  // namespace

const TransferLibrary* transferLibrary(std::string* error) {
    const Loaded& result = loaded();
    // On success `error` is left as the caller had it.
    if (!result.ok && error) *error = result.error;
    return result.ok ? &result.library : nullptr;
}

}  // namespace platform
