// Publishing: the checks, the signature, and the files written so that a
// reader of the store sees either the old offer or the new one.
#include "publish.h"

#include <glib.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "collectionDocument.h"
#include "installerVersion.h"
#include "signature.h"
#include "smallFile.h"

namespace brenstore {

namespace {

constexpr const char *kDocumentName = "metadata.json";
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

std::string Errno(int err) { return g_strerror(err); }

bool SyncFolder(const std::string &dir, std::string *why) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open " + dir + ": " + Errno(errno);
    return false;
  }
  bool ok = fsync(fd) == 0;
  if (!ok) {
    *why = "cannot sync " + dir + ": " + Errno(errno);
  }
  close(fd);
  return ok;
}

// The folders below the store that a publish makes; those it made are
// removed again unless Keep() was called, so a failed publish leaves no
// empty folders behind.
class FolderMaker {
public:
  ~FolderMaker() {
    if (!keep_) {
      for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
        rmdir(it->c_str());
      }
    }
  }
  // base exists; relative is a "/"-separated path below it
  bool Make(const std::string &base, const std::string &relative, std::string *why) {
    std::string path = base;
    size_t pos = 0;
    while (pos < relative.size()) {
      size_t slash = relative.find('/', pos);
      if (slash == std::string::npos) {
        slash = relative.size();
      }
      std::string parent = path;
      std::string segment = relative.substr(pos, slash - pos);
      pos = slash + 1;
      if (segment.empty()) {
        continue;
      }
      path += "/" + segment;
      if (mkdir(path.c_str(), kFolderMode) == 0) {
        created_.push_back(path);
        // the mode the store wants, whatever the umask
        if (chmod(path.c_str(), kFolderMode) != 0) {
          *why = "cannot set the mode of " + path + ": " + Errno(errno);
          return false;
        }
        if (!SyncFolder(parent, why)) {
          return false;
        }
        continue;
      }
      int err = errno;
      struct stat st;
      if (err != EEXIST || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "cannot make the folder " + path + ": " + Errno(err == EEXIST ? ENOTDIR : err);
        return false;
      }
    }
    return true;
  }
  void Keep() { keep_ = true; }

private:
  std::vector<std::string> created_;
  bool keep_ = false;
};

// A file written beside its final place under a hidden temporary name, made
// durable, and renamed into place only by Commit(); until then (and when
// anything fails) the temporary file is removed on destruction.
class PendingFile {
public:
  PendingFile(std::string dir, std::string name)
      : dir_(std::move(dir)), name_(std::move(name)), final_(dir_ + "/" + name_) {}
  ~PendingFile() {
    if (fd_ >= 0) {
      close(fd_);
    }
    if (!temp_.empty() && !committed_) {
      unlink(temp_.c_str());
    }
  }
  PendingFile(const PendingFile &) = delete;
  PendingFile &operator=(const PendingFile &) = delete;

  const std::string &FinalPath() const { return final_; }

  bool Open(std::string *why) {
    std::string templ = dir_ + "/." + name_ + ".XXXXXX";
    fd_ = mkostemp(templ.data(), O_CLOEXEC);
    if (fd_ < 0) {
      *why = "cannot make a file in " + dir_ + ": " + Errno(errno);
      return false;
    }
    temp_ = templ;
    if (fchmod(fd_, kFileMode) != 0) {
      *why = "cannot set the mode of " + temp_ + ": " + Errno(errno);
      return false;
    }
    return true;
  }

  bool Write(const void *data, size_t size, std::string *why) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
      ssize_t n = write(fd_, p, size);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        *why = "cannot write " + temp_ + ": " + Errno(n < 0 ? errno : EIO);
        return false;
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool Write(const std::string &text, std::string *why) {
    return Write(text.data(), text.size(), why);
  }

  // durable on disk before any rename makes it visible
  bool Finish(std::string *why) {
    if (fsync(fd_) != 0) {
      *why = "cannot sync " + temp_ + ": " + Errno(errno);
      return false;
    }
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) {
      *why = "cannot write " + temp_ + ": " + Errno(errno);
      return false;
    }
    return true;
  }

  bool Commit(std::string *why) {
    if (rename(temp_.c_str(), final_.c_str()) != 0) {
      *why = "cannot put " + final_ + " in place: " + Errno(errno);
      return false;
    }
    committed_ = true;
    // the rename itself durable before the next one, so the order holds
    // after a crash too
    return SyncFolder(dir_, why);
  }

private:
  std::string dir_, name_, final_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// A place that a rename would replace must be a plain file, or free.
bool TargetIsReplaceable(const std::string &path, std::string *why) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return true;
    }
    *why = "cannot inspect " + path + ": " + Errno(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = path + " exists and is not a plain file";
    return false;
  }
  return true;
}

// The members of an existing collection document that a publish keeps,
// each as its raw "key": value text.
struct ExistingCollection {
  std::vector<std::string> keptMembers;
};

std::string TokenRaw(const std::string &text, const jsmntok_t &token) {
  // a string token spans its contents only; its quotes belong to it too
  int start = token.type == JSMN_STRING ? token.start - 1 : token.start;
  int end = token.type == JSMN_STRING ? token.end + 1 : token.end;
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::string TokenText(const std::string &text, const jsmntok_t &token) {
  return text.substr(static_cast<size_t>(token.start),
                     static_cast<size_t>(token.end - token.start));
}

// Reads the collection document the store has now, if any.  The publish
// rewrites its "type" and versionKey members and keeps the others (another
// version key of the same store, say).  Refused: a document that is not a
// JSON collection, and one that names folder already: that folder is what
// guests download now, and replacing its files one by one would let a guest
// see the new installer under the old leaf document.
std::optional<ExistingCollection> ReadCollection(const std::string &path,
                                                 const std::string &versionKey,
                                                 const std::string &folder, std::string *why) {
  ExistingCollection out;
  const std::string refused = "the store's collection document " + path;
  // what guests refuse to open cannot be a document they read now
  bool missing = false;
  std::string reason;
  std::optional<std::string> read = ReadSmallFile(path, kGuestMaxDocumentBytes, &reason, &missing);
  if (!read) {
    if (missing) {
      return out;
    }
    *why = "cannot read " + refused.substr(4) + ": " + reason + "; repair or remove it";
    return std::nullopt;
  }
  const std::string text = std::move(*read);
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
    *why = refused + " is not valid UTF-8; repair or remove it";
    return std::nullopt;
  }
  const std::vector<jsmntok_t> tokens = Tokenise(text);
  const int count = static_cast<int>(tokens.size());
  if (count == 0 || tokens[0].type != JSMN_OBJECT || SkipTokenTree(tokens, 0) != count) {
    *why = refused + " is not one JSON object; repair or remove it";
    return std::nullopt;
  }
  bool isCollection = false;
  int pos = 1;
  for (int member = 0; member < tokens[0].size; member++) {
    const jsmntok_t &key = tokens[pos];
    int valuePos = pos + 1;
    int next = valuePos < count ? SkipTokenTree(tokens, valuePos) : -1;
    if (key.type != JSMN_STRING || key.size != 1 || next < 0) {
      *why = refused + " is not one JSON object; repair or remove it";
      return std::nullopt;
    }
    const jsmntok_t &value = tokens[valuePos];
    std::string name = TokenText(text, key);
    if (name == "type") {
      isCollection = value.type == JSMN_STRING && TokenText(text, value) == "collection";
    } else if (value.type == JSMN_STRING && TokenText(text, value) == folder) {
      *why = "the store offers " + folder + " now (member \"" + name + "\" of " + path +
             "); publish into a new folder with --folder";
      return std::nullopt;
    } else if (name != versionKey) {
      out.keptMembers.push_back(TokenRaw(text, key) + ": " + TokenRaw(text, value));
    }
    pos = next;
  }
  if (!isCollection) {
    *why = refused + " is not of type \"collection\"; repair or remove it";
    return std::nullopt;
  }
  return out;
}

std::string LeafDocument(const std::string &version, const std::string &file,
                         const std::string &sha256) {
  return "{\n"
         "  \"type\": \"leaf\",\n"
         "  \"installer\": {\n"
         "    \"version\": \"" +
         version +
         "\",\n"
         "    \"file\": \"" +
         file +
         "\",\n"
         "    \"sha-256\": \"" +
         sha256 +
         "\"\n"
         "  }\n"
         "}\n";
}

std::string CollectionDocument(const ExistingCollection &existing, const std::string &versionKey,
                               const std::string &folder) {
  std::string out = "{\n  \"type\": \"collection\",\n";
  for (const std::string &member : existing.keptMembers) {
    out += "  " + member + ",\n";
  }
  out += "  \"" + versionKey + "\": \"" + folder + "\"\n}\n";
  return out;
}

struct MappedFileUnref {
  void operator()(GMappedFile *p) const { g_mapped_file_unref(p); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};

std::string Hex(const unsigned char *bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; i++) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

} // namespace

bool Publish(const PublishRequest &request, PublishResult *result, std::string *why) {
  struct stat st;
  if (stat(request.storeDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = "the store " + request.storeDir + " is not a folder";
    return false;
  }

  std::string reason;
  PkeyPtr key = LoadPrivateKey(request.keyPath, &reason);
  if (!key) {
    *why = "cannot read the key " + request.keyPath + ": " + reason;
    return false;
  }
  X509Ptr cert = LoadCertificate(request.certPath, &reason);
  if (!cert) {
    *why = "cannot read the certificate " + request.certPath + ": " + reason;
    return false;
  }
  if (!KeyMatchesCertificate(key.get(), cert.get())) {
    *why = "the key " + request.keyPath + " does not belong to the certificate " + request.certPath;
    return false;
  }
  // a signature that every guest refuses is not worth publishing
  if (std::string weak = WeakSigningKey(key.get()); !weak.empty()) {
    *why = "the key " + request.keyPath + " is " + weak;
    return false;
  }

  const std::string &installer = request.installerPath;
  // a FIFO, device, socket or folder is refused before it is opened, and the
  // open never waits (a FIFO put there meanwhile is refused by fstat below)
  if (stat(installer.c_str(), &st) != 0) {
    *why = "cannot open the installer " + installer + ": " + Errno(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "the installer " + installer + " is not a plain file";
    return false;
  }
  int fd = open(installer.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = "cannot open the installer " + installer + ": " + Errno(errno);
    return false;
  }
  GError *error = nullptr;
  std::unique_ptr<GMappedFile, MappedFileUnref> mapped;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "the installer " + installer + " is not a plain file";
  } else {
    mapped.reset(g_mapped_file_new_from_fd(fd, FALSE, &error));
    if (!mapped) {
      *why = "cannot read the installer " + installer + ": " + error->message;
      g_error_free(error);
    }
  }
  close(fd);
  if (!mapped) {
    return false;
  }
  const auto *content = reinterpret_cast<const uint8_t *>(g_mapped_file_get_contents(mapped.get()));
  const size_t contentBytes = g_mapped_file_get_length(mapped.get());
  if (HasAppendedSignature(content, contentBytes)) {
    *why = "the installer " + installer +
           " carries an appended signature already; publish the unsigned one";
    return false;
  }
  std::optional<ToolsVersion> own = ReadInstallerVersion(installer, &reason);
  if (!own) {
    *why = "refusing the installer " + installer + ": " + reason;
    return false;
  }
  if (*own != request.version) {
    *why = "the installer " + installer + " is version " + own->Text() + ", not " +
           request.version.Text();
    return false;
  }

  const std::string resourceDir = request.storeDir + request.resource;
  const std::string versionDir = resourceDir + request.folder;
  const std::string collectionPath = resourceDir + kDocumentName;
  std::optional<ExistingCollection> existing =
      ReadCollection(collectionPath, request.versionKey, request.folder, why);
  if (!existing) {
    return false;
  }
  // the kept members must not stop guests on their way to the version key
  const std::string collection = CollectionDocument(*existing, request.versionKey, request.folder);
  if (!GuestReadsCollection(collection, collectionPath, why)) {
    return false;
  }
  for (const std::string &target :
       {collectionPath, versionDir + kDocumentName, versionDir + request.fileName}) {
    if (!TargetIsReplaceable(target, why)) {
      return false;
    }
  }

  std::optional<std::string> signature =
      SignDetached(content, contentBytes, key.get(), cert.get(), request.includeCert, &reason);
  if (!signature) {
    *why = "cannot sign the installer: " + reason;
    return false;
  }
  const std::string trailer = SignatureTrailer(static_cast<uint32_t>(signature->size()));

  // from here on only files of this publish are touched until the renames
  FolderMaker folders;
  if (!folders.Make(request.storeDir, request.resource + request.folder, why)) {
    return false;
  }
  // the rename targets: "dir/" + name, with the folders' trailing "/" dropped
  const std::string versionFolder = versionDir.substr(0, versionDir.size() - 1);
  const std::string resourceFolder = resourceDir.substr(0, resourceDir.size() - 1);
  PendingFile installerFile(versionFolder, request.fileName);
  PendingFile leafFile(versionFolder, kDocumentName);
  PendingFile collectionFile(resourceFolder, kDocumentName);

  std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
  unsigned char sha[EVP_MAX_MD_SIZE];
  unsigned int shaBytes = 0;
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(digest.get(), content, contentBytes) != 1 ||
      EVP_DigestUpdate(digest.get(), signature->data(), signature->size()) != 1 ||
      EVP_DigestUpdate(digest.get(), trailer.data(), trailer.size()) != 1 ||
      EVP_DigestFinal_ex(digest.get(), sha, &shaBytes) != 1) {
    *why = "cannot compute the installer's SHA-256";
    return false;
  }
  const std::string sha256 = Hex(sha, shaBytes);

  if (!installerFile.Open(why) || !installerFile.Write(content, contentBytes, why) ||
      !installerFile.Write(*signature, why) || !installerFile.Write(trailer, why) ||
      !installerFile.Finish(why)) {
    return false;
  }
  if (!leafFile.Open(why) ||
      !leafFile.Write(LeafDocument(request.version.Text(), request.fileName, sha256), why) ||
      !leafFile.Finish(why)) {
    return false;
  }
  if (!collectionFile.Open(why) ||
      !collectionFile.Write(collection, why) ||
      !collectionFile.Finish(why)) {
    return false;
  }

  // the collection last: until it moves, guests are pointed at the old offer
  if (!installerFile.Commit(why)) {
    return false;
  }
  folders.Keep();
  if (!leafFile.Commit(why) || !collectionFile.Commit(why)) {
    return false;
  }
  result->installerStorePath = request.resource + request.folder + request.fileName;
  result->installerBytes = contentBytes + signature->size() + trailer.size();
  result->sha256 = sha256;
  return true;
}

} // namespace brenstore
