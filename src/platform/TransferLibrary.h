#pragma once

#include <curl/curl.h>

#include <string>

namespace platform {

// The transfer library (libcurl), opened when first needed instead of at program start: with
// what it brings along (TLS, LDAP, Kerberos, SSH, IDN...) it is about a third of a program's
// start. (Opened on another thread while the program starts, it holds up the start instead:
// the threads contend for the loader and the address space.)
struct TransferLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_free) free;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_socket_action) multi_socket_action;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
};

// Opened and set up once per process, from any thread; nothing when it cannot be, with the
// reason in `error` (when given).
const TransferLibrary* transferLibrary(std::string* error = nullptr);
// The library, for code that only runs once transferLibrary() has found it open.
inline const TransferLibrary& openedTransferLibrary() {
    return *transferLibrary();
}

}  // namespace platform
