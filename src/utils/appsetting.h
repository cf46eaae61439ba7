// Typed access to the preferences by fixed key names. Getters are tolerant:
// the remote configuration stores every value as text, so each getter also
// accepts a text form and converts it. Getters never fail (they fall back to
// the caller's default and log why); setters never throw (they log and
// return false). Calls are synchronous: the store is in memory and written
// through on every change (but for the background setter). UI thread only.
#pragma once

#include <QString>

class AppSetting final
{
public:
    AppSetting() = delete;

    static bool getUserBoolConfig(const QString &key, bool defaultValue);
    static int getUserIntConfig(const QString &key, int defaultValue);
    static QString getUserStringConfig(const QString &key, const QString &defaultValue);

    static bool setUserBoolConfig(const QString &key, bool value);
    static bool setUserIntConfig(const QString &key, int value);
    static bool setUserStringConfig(const QString &key, const QString &value);
    // The same for a value that changes with every click (the chat opened
    // last): kept in memory at once, written to the file in the background
    // (see PreferencesStore::setStringInBackground).
    static void setUserStringConfigInBackground(const QString &key, const QString &value);

    static bool isConfigExist(const QString &key);
    // Removes a key; true when the key is gone afterwards.
    static bool removeConfig(const QString &key);
};
