// The one network access manager of the provider clients: every chat's
// requests to a host reuse its open connections (and TLS sessions) instead
// of each client keeping connections of its own. The background service
// keeps its own manager, since it aborts all of its requests when stopped.
//
// UI thread only; owned by the application object.
#pragma once

class QNetworkAccessManager;

QNetworkAccessManager *providerNetwork();
