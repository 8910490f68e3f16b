// The C calls over RpcChannel that plug-ins use, and the default channel.
#include <brentools/brentools.h>
#include <brentools/rpcChannel.h>

#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>

namespace {

// Held shared while a call of this library uses the default channel, so that
// once BrenTools_SetDefaultChannel returns nothing here touches the previous
// one any more and the service may destroy it.
std::shared_mutex gDefaultMutex;
// Guarded by gDefaultMutex and never deleted here; null means there is no channel.
RpcChannel *gDefaultChannel = nullptr;

// a malloc'ed, NUL-terminated copy of text (which may hold NUL bytes)
char *CopyText(const std::string &text) {
  // The extra byte holds the terminator, so an empty text still yields a real one-byte string and
  // null means only that memory ran out.
  char *copy = static_cast<char *>(malloc(text.size() + 1));
  if (copy == nullptr) {
    return nullptr;
  }
  memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

} // namespace

extern "C" gboolean RpcChannel_Send(RpcChannel *chan, const char *data, size_t dataLen,
                                    char **reply, size_t *replyLen) {
  if (reply != nullptr) {
    *reply = nullptr;
  }
  if (replyLen != nullptr) {
    *replyLen = 0;
  }
  // Null data is accepted with length 0 and sends an empty message.
  if (chan == nullptr || (data == nullptr && dataLen > 0)) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "RpcChannel_Send: no channel or no data\n");
    return FALSE;
  }
  RpcResult result = chan->Send(std::string(data == nullptr ? "" : data, dataLen));
  // A reply is handed over even when the call failed, so the caller must free it whatever the
  // return value. Without a reply pointer, replyLen stays 0.
  if (result.reply.has_value() && reply != nullptr) {
    *reply = CopyText(*result.reply);
    if (*reply == nullptr) {
      Panic("Unable to allocate %zu bytes\n", result.reply->size() + 1);
    }
    if (replyLen != nullptr) {
      *replyLen = result.reply->size();
    }
  }
  return result.ok ? TRUE : FALSE;
}

extern "C" gboolean RpcChannel_SetRetVals(RpcRequest *request, const char *result,
                                          gboolean retVal) {
  if (request == nullptr) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "RpcChannel_SetRetVals: no request\n");
    return retVal;
  }
  // A second call for the same request replaces the earlier result instead of leaking it.
  free(request->result);
  request->result = nullptr;
  request->resultLen = 0;
  if (result != nullptr) {
    request->result = CopyText(result);
    if (request->result == nullptr) {
      Panic("Unable to allocate %zu bytes\n", strlen(result) + 1);
    }
    request->resultLen = strlen(result);
  }
  request->resultOk = retVal ? TRUE : FALSE;
  request->replied = TRUE;
  // Handing retVal back lets a handler set its answer and return in one statement.
  return retVal;
}

// The message travels as formatted, without a terminating NUL.
extern "C" gboolean RpcOut_sendOne(char **reply, size_t *replyLen, const char *fmt, ...) {
  if (reply != nullptr) {
    *reply = nullptr;
  }
  if (replyLen != nullptr) {
    *replyLen = 0;
  }
  va_list args;
  va_start(args, fmt);
  char *message = nullptr;
  int length = vasprintf(&message, fmt, args);
  va_end(args);
  if (length < 0) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "RpcOut_sendOne: cannot format message\n");
    return FALSE;
  }
  // Tells a missing channel from a failed send, as WithDefaultChannel returns false for both.
  bool haveChannel = false;
  bool ok = brentools::WithDefaultChannel([&](RpcChannel *chan) {
    haveChannel = true;
    return RpcChannel_Send(chan, message, static_cast<size_t>(length), reply, replyLen) != FALSE;
  });
  if (!haveChannel) {
    g_log(BRENTOOLS_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "RpcOut_sendOne: no channel to the host\n");
  }
  free(message);
  return ok ? TRUE : FALSE;
}

extern "C" void BrenTools_SetDefaultChannel(RpcChannel *chan) {
  // Waits for every running WithDefaultChannel call to finish, so calling this from inside such a
  // send would block on itself.
  std::unique_lock<std::shared_mutex> lock(gDefaultMutex);
  gDefaultChannel = chan;
}

extern "C" RpcChannel *BrenTools_GetDefaultChannel(void) {
  std::shared_lock<std::shared_mutex> lock(gDefaultMutex);
  // The lock ends with this return and does not protect the caller's later use of the channel;
  // WithDefaultChannel does.
  return gDefaultChannel;
}

namespace brentools {

bool WithDefaultChannel(const std::function<bool(RpcChannel *)> &send) {
  std::shared_lock<std::shared_mutex> lock(gDefaultMutex);
  if (gDefaultChannel == nullptr) {
    return false;
  }
  // The shared lock is held for the whole send, so several threads can send at once while a change
  // of channel waits.
  return send(gDefaultChannel);
}

} // namespace brentools
