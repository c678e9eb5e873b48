#include "picker/blocking.h"

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <pthread.h>
#include <sys/qos.h>
#endif

namespace qm::picker {

namespace {
// Far enough below the default that the listing threads win every contested slice,
// not so far that the counts starve while something else keeps the cores busy.
constexpr int kBackgroundNice = 10;
}  // namespace

void lower_this_thread_priority() {
#if defined(__linux__)
  // On Linux the nice value belongs to the thread named by its id, not the process.
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (current < kBackgroundNice)
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBackgroundNice);
#elif defined(__APPLE__)
  (void)pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#endif
}

}  // namespace qm::picker
