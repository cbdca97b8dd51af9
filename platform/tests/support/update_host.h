// An update host on 127.0.0.1: "/latest.json" answers 204 until an update is offered,
// then a manifest whose download for this machine is "/app".
#pragma once

#include <mutex>
#include <string>

#include "local_server.h"

namespace kv_test {

// A small program of this machine, as a release would offer it; it prints "new".
std::string new_program();

class UpdateHost {
public:
    UpdateHost();

    // Serves `payload` as version `version` with the text of its signature file.
    void offer(const std::string& version, const std::string& payload, const std::string& signature_file);
    // Serves a manifest of the test's own making, and `payload` as "/app".
    void serve(std::string manifest, std::string payload);
    std::string manifest_url() const { return server_.origin() + "/latest.json"; }
    std::string download_url() const { return server_.origin() + "/app"; }

private:
    std::mutex mutex_;
    std::string manifest_;
    std::string payload_;
    LocalServer server_;
};

}  // namespace kv_test
