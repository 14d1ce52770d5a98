// The plug-in's signing key is a deployment setting: the PEM file that
// KXSAFECHECK_PRIVATE_KEY_FILE names, else "KXSafeCheck.pem" in the plug-in's
// own folder. Nothing of the key is ever logged.
#ifndef KXSAFECHECK_PRIVATEKEYSETTING_H
#define KXSAFECHECK_PRIVATEKEYSETTING_H

#include <string>

// The key file's path as the setting gives it.
std::string GetPrivateKeyPath();

// The key text, or an empty text when the file is missing, unreadable, not a
// regular file, too large, or readable or writable by group or others (then
// an ERROR statement says why).
std::string LoadPrivateKeyText();

// Overwrites a key text before it is freed.
void WipeKeyText(std::string& text);

#endif
