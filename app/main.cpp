// The desktop program: one window showing the page, around the core.

#include "app/config.hpp"
#include "app/window.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

// The configuration is built on a short-lived thread with an 8 MiB stack, joined at once.
std::optional<tarnwick::app::AppConfig> build_config()
{
    struct Job {
        std::optional<tarnwick::app::AppConfig> config;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            try {
                static_cast<Job*>(data)->config = tarnwick::app::make_context();
            } catch (...) {
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "Tarnwick를 시작하지 못했어요: the configuration thread could not start\n");
        std::exit(1);
    }
    pthread_join(thread, nullptr);
    return job.config;
}

} // namespace

int main(int, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    auto config = build_config();
    if (!config) {
        std::fprintf(stderr, "[tarnwick] building the application configuration failed\n");
        return 101;
    }
    tarnwick::app::Desktop desktop(*config);
    return desktop.run(argv[0]);
}
