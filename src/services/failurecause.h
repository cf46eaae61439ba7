// The cause of a failed reply in plain words, for the small line under the
// fixed error text: "No network connection", "The request timed out", or the
// provider's own message such as "Incorrect API key provided". Made from the
// error text the provider stream reports (a chain of fixed prefixes around
// the cause). Anything that looks like a key, a token or an address with
// credentials is left out.
#pragma once

#include <QString>

QString plainFailureCause(const QString &errorChain);

// Removes key-like tokens and credentials from text (keeps a URL's host).
QString withoutSecrets(const QString &text);
