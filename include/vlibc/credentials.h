/* Switching the process to a user of the password database. */
#ifndef VLIBC_CREDENTIALS_H
#define VLIBC_CREDENTIALS_H

#include <pwd.h>
#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

bool InitSupplementaryGroups(const char *user, gid_t gid);
bool SetEffectiveIds(uid_t uid, gid_t gid);
bool IsGidOne(uid_t uid, gid_t gid);
/* pw is passed by value: the struct itself is copied, but its string fields still point at the
   caller's storage, which must stay valid during the call. */
bool ApplyPasswdCredentials(bool effective_only, struct passwd pw);
bool ApplyCredentialsByName(const char *name, bool effective_only);
bool ApplyCredentialsByExecutable(const char *path, bool follow);
bool ResetCredentials(bool effective_only, struct passwd pw);
bool ResetCredentialsByName(const char *name, bool effective_only);
bool ResetCredentialsByExecutable(const char *path, bool follow);

#ifdef __cplusplus
}

#include <string>

/* The string-object forms: the same as the forms above. */
bool ApplyCredentialsByName(const std::string &name, bool effective_only);
/* These overloads come after the extern "C" block closes, so they have C++ linkage and only C++
   callers see them; a string literal argument still resolves to the const char * form. */
bool ApplyCredentialsByExecutable(const std::string &path, bool follow);
bool ResetCredentialsByName(const std::string &name, bool effective_only);
bool ResetCredentialsByExecutable(const std::string &path, bool follow);
#endif

#endif
