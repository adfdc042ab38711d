#pragma once
#include <QString>

#include <curl/curl.h>

namespace rv::http {

// The certificates a TLS connection checks the service against, read once per process and
// shared by every connection: a new connection (after an idle one was closed, or on a new
// worker's handle) then costs no file parsing. Read again only when the file changes (another
// path, or the same path replaced or rewritten). An empty path means libcurl's own default
// bundle and folder.
//
// Installed on an easy handle with curl's SSL context callback; the handle's own CA options
// are cleared so that curl reads no file of its own. False when the handle did not take it.
bool useSharedCaStore(CURL *easy, const QString &caFile);

} // namespace rv::http
