/*
 * Serves a manifest and a download from a local server for update tests. The routes read manifest_
 * and payload_ under mutex_, so offer and serve can change them while the server thread answers;
 * an empty manifest answers 204. offer builds a manifest for this machine's target that points at
 * /app, with the signature file in base64.
 */
#include "update_host.h"

#include "platform/updater.h"
#include "signing.h"

#include <nlohmann/json.hpp>

namespace kv_test {

UpdateHost::UpdateHost() {
    server_.http.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
        const std::lock_guard lock(mutex_);
        if (manifest_.empty()) {
            res.status = 204;
            return;
        }
        res.set_content(manifest_, "application/json");
    });
    server_.http.Get("/app", [this](const httplib::Request&, httplib::Response& res) {
        const std::lock_guard lock(mutex_);
        res.set_content(payload_, "application/octet-stream");
    });
    // Started after the routes are set, so no request meets the server without them.
    server_.start();
}

void UpdateHost::offer(const std::string& version, const std::string& payload, const std::string& signature_file) {
    serve(nlohmann::json{{"version", version},
                         {"platforms",
                          {{std::string(platform::updater::this_target()),
                            {{"url", download_url()}, {"signature", base64(signature_file)}}}}}}
              .dump(),
          payload);
}

void UpdateHost::serve(std::string manifest, std::string payload) {
    const std::lock_guard lock(mutex_);
    manifest_ = std::move(manifest);
    payload_ = std::move(payload);
}

std::string new_program() { return slurp(KV_NEW_PROGRAM); }

}  // namespace kv_test
