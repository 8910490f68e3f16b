// What a worker thread holds of the libraries below us once its task ends.
#include "brentools/brentools.h"

#include <openssl/crypto.h>

void BrenTools_ThreadTaskDone(void) {
  // OpenSSL frees a thread's state only from the thread's own exit; a
  // worker that ends as the process exits would leave it half freed
  OPENSSL_thread_stop();
}
