// A name service module for the daemon's tests (loaded by nss_wrapper): it knows the users of
// the file $STOVARI_UNLISTED_PASSWD (passwd lines) by name and by id, as a directory service
// does, but lists none of them, as a directory service does by default.
#include <errno.h>
#include <grp.h>
#include <nss.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static enum nss_status find(const char* name, uid_t uid, struct passwd* result, char* buffer,
                            size_t length, int* error) {
    const char* path = getenv("STOVARI_UNLISTED_PASSWD");
    FILE* file = path != NULL ? fopen(path, "re") : NULL;
    if (file == NULL) return NSS_STATUS_NOTFOUND;
    struct passwd* entry = NULL;
    enum nss_status status = NSS_STATUS_NOTFOUND;
    while (fgetpwent_r(file, result, buffer, length, &entry) == 0) {
        if (name != NULL ? strcmp(entry->pw_name, name) == 0 : entry->pw_uid == uid) {
            status = NSS_STATUS_SUCCESS;
            break;
        }
    }
    if (status != NSS_STATUS_SUCCESS && errno == ERANGE) {
        *error = ERANGE;
        status = NSS_STATUS_TRYAGAIN;
    }
    fclose(file);
    return status;
}

enum nss_status _nss_unlisted_getpwnam_r(const char* name, struct passwd* result, char* buffer,
                                         size_t length, int* error) {
    return find(name, 0, result, buffer, length, error);
}

enum nss_status _nss_unlisted_getpwuid_r(uid_t uid, struct passwd* result, char* buffer,
                                         size_t length, int* error) {
    return find(NULL, uid, result, buffer, length, error);
}

enum nss_status _nss_unlisted_setpwent(void) {
    return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_unlisted_getpwent_r(struct passwd* result, char* buffer, size_t length,
                                         int* error) {
    (void)result, (void)buffer, (void)length, (void)error;
    return NSS_STATUS_NOTFOUND;
}

enum nss_status _nss_unlisted_endpwent(void) {
    return NSS_STATUS_SUCCESS;
}
