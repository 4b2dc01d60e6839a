#include "hangguard.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

HangGuard::HangGuard(int seconds, const char* what)
    : m_stderr(dup(STDERR_FILENO))
    , m_thread([this, seconds, what] {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_done.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_finished; })) {
            // Standard error as it was when the guard began: the guarded
            // scope may have redirected it.
            dprintf(m_stderr >= 0 ? m_stderr : STDERR_FILENO, "%s did not return within %d s\n", what, seconds);
            std::_Exit(1);
        }
    })
{
}

HangGuard::~HangGuard()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finished = true;
    }
    m_done.notify_all();
    m_thread.join();
    if (m_stderr >= 0)
        close(m_stderr);
}
