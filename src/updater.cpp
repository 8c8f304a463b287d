/*
 * Checks a JSON update feed for a newer version, downloads and verifies its signed package, swaps
 * it into the installation and starts the new program. make_package_updater first validates the
 * installation, public key and feed address, then builds a PackageUpdater that holds them. Callers
 * use check, then download_and_install on its offer, then restart. download_and_install checks the
 * version and signature header, then makes a fresh staging folder. install_from then streams the
 * package into a file and the minisign verifier together, verifies it, unpacks it and exchanges
 * the trees; restart exchanges them back if exec fails. The free version helpers implement
 * semantic-version ordering for both the feed and the install check.
 */
#include "updater.hpp"

#include "curl_easy.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>

#include "addresses.hpp"
#include "app_identity.hpp"
#include "delivery.hpp"
#include "files.hpp"
#include "http_client.hpp"
#include "installation.hpp"
#include "json.hpp"
#include "minisign.hpp"
#include "process_environment.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// 1 << 20 = 1,048,576 bytes; collect_feed aborts the transfer rather than let the body grow past
// it.
constexpr std::size_t kMaxFeedBytes = 1 << 20;

// An address the updater may fetch: https, or http to this machine only.
std::expected<boost::urls::url, std::string> usable_address(std::string_view text, std::string_view what) {
  // Parse failures become a sentence that names `what`, the caller's description of the address.
  auto parsed = read_server_address(text);
  if (!parsed) return std::unexpected(address_fault_sentence(what, parsed.error()));
  // An absolute URI has no fragment.
  if (parsed->has_fragment()) return std::unexpected(fmt::format("The {} address is not a URL.", what));
  boost::urls::url& url = *parsed;
  if (url.scheme_id() == boost::urls::scheme::https) return url;
  // Plain http passes only when is_loopback_host accepts the host; any other scheme or host falls
  // through to the https sentence.
  if (url.scheme_id() == boost::urls::scheme::http && is_loopback_host(url)) return url;
  return std::unexpected(fmt::format("The {} address must be an https address.", what));
}

// A request with the common settings: http and https only, bounded, our
// user agent, certificates checked (libcurl's default).
CurlEasy start_request(const std::string& url, std::chrono::milliseconds connect_timeout) {
  // An empty CurlEasy comes back on either failure; callers test it with !curl and report that the
  // HTTP client could not be started.
  if (!curl_library_ready()) return nullptr;
  CurlEasy curl(curl_easy_init());
  if (!curl) return nullptr;
  set_basic_curl_options(curl.get(), url, nullptr);
  // Only the connect phase is bounded here: check adds an overall timeout, and download relies on
  // perform_transfer's stall timeout.
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  return curl;
}

// A transfer that ended on the network, in the words the rest of the
// program uses.
std::string transfer_error(CURL* curl, CURLcode code) {
  // status stays 0 when no reply head arrived, so status != 0 tells network_failure_words whether
  // the server answered at all.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return network_failure_words(code == CURLE_OPERATION_TIMEDOUT, status != 0);
}

// too_long lets check tell a size abort apart from other write errors, since both end as
// CURLE_WRITE_ERROR.
struct FeedReply {
  std::string body;
  bool too_long = false;
};

// Returning 0 instead of `bytes` makes curl_easy_perform fail with CURLE_WRITE_ERROR. Example:
// with 1,048,000 bytes held, a 1,000-byte chunk gives 1,049,000 > 1,048,576, so the chunk is
// dropped and the transfer stops.
std::size_t collect_feed(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<FeedReply*>(user);
  const std::size_t bytes = size * count;
  if (reply->body.size() + bytes > kMaxFeedBytes) {
    reply->too_long = true;
    return 0;
  }
  reply->body.append(data, bytes);
  return bytes;
}

// One download of the package into an open file, hashed as it arrives.
struct PackageDownload {
  CURL* curl = nullptr;
  int fd = -1;
  MinisignVerifier* verifier = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  std::uint64_t max_bytes = 0;
  // The status and length checks run once, on the first chunk, when this flag is still false.
  bool started = false;
  // Content-Length when the server announced one; absent otherwise, and passed on to on_chunk as
  // is.
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  // Non-empty only when receive_package aborted; download reports it ahead of curl's own code.
  std::string failure;
};

// A status of 0, meaning no reply, also fails, since only 200–299 passes.
std::optional<std::string> status_failure(long status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  return "Download request failed with status: " + http_status_text(status);
}

// libcurl write callback for the package; every failure path records a sentence and returns 0 to
// stop the transfer.
std::size_t receive_package(char* data, std::size_t size, std::size_t count, void* user) {
  auto* download = static_cast<PackageDownload*>(user);
  const std::size_t bytes = size * count;
  if (!download->started) {
    // The reply's head is complete before its first piece of body.
    long status = 0;
    curl_easy_getinfo(download->curl, CURLINFO_RESPONSE_CODE, &status);
    if (auto failure = status_failure(status)) {
      download->failure = std::move(*failure);
      return 0;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(download->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) download->total = static_cast<std::uint64_t>(length);
    download->started = true;
  }
  // Example: with max_bytes at 1 GiB, a 2 GiB Content-Length is refused on the first chunk before
  // anything is written. Without a length, the running count stops the transfer as soon as it
  // would pass the limit.
  if (download->received + bytes > download->max_bytes ||
      (download->total && *download->total > download->max_bytes)) {
    download->failure = fmt::format("The package is larger than {} bytes.", download->max_bytes);
    return 0;
  }
  if (const int error = write_all(download->fd, std::string_view(data, bytes))) {
    download->failure = fmt::format("The package could not be saved: {}", system_error_text(error));
    return 0;
  }
  // The verifier is fed exactly the bytes just written, in order, so the signature check covers
  // the saved file.
  download->verifier->update(std::string_view(data, bytes));
  download->received += bytes;
  (*download->on_chunk)(bytes, download->total);
  return bytes;
}

// The last segment of the package's address, as the address writes it.
std::string package_file_name(std::string_view url) {
  auto parsed = parse_address(url);
  if (!parsed || parsed->encoded_segments().empty()) return {};
  return std::string(parsed->encoded_segments().back());
}

// major.minor.patch plus dotted pre-release identifiers; build metadata is validated in
// parse_version but never stored, so it cannot affect ordering.
struct Version {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string> pre_release;
};

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Rejects leading zeros ("01") as well as values too big for uint64, which from_chars reports as
// an error; "0" itself is accepted.
std::optional<std::uint64_t> numeric_identifier(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty parts are kept: "1..2" gives {"1", "", "2"} and "" gives {""}. The callers then reject
// them as identifiers or numbers.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool identifier_chars(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// '+' is cut first because build metadata may itself contain '-'. Example: "v1.2.3-rc.1+b.5" drops
// the "v", checks "b.5", leaves "1.2.3-rc.1", stores pre-release {"rc", "1"} and core {1, 2, 3}.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view part : split(text.substr(plus + 1), '.'))
      if (!identifier_chars(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version version;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view part : split(text.substr(dash + 1), '.')) {
      // Digit-only pre-release parts follow the number rule: "rc.01" is refused, "rc.0a" is a name
      // and passes.
      if (!identifier_chars(part) || (all_digits(part) && !numeric_identifier(part))) return std::nullopt;
      version.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = numeric_identifier(core[i]);
    if (!number) return std::nullopt;
    version.core[i] = *number;
  }
  return version;
}

// Numbers compare by value ("2" before "10"), names by byte order, so "B" sorts before "a".
int compare_identifiers(std::string_view a, std::string_view b) {
  const auto na = numeric_identifier(a), nb = numeric_identifier(b);
  if (na && nb) return *na < *nb ? -1 : *na > *nb ? 1 : 0;
  if (na) return -1;  // numbers sort before names
  if (nb) return 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

class PackageUpdater final : public Updater {
 public:
  PackageUpdater(PackageUpdaterConfig config, fs::path root, std::string feed_url, MinisignPublicKey key)
      : config_(std::move(config)), root_(std::move(root)), feed_url_(std::move(feed_url)), key_(key) {}

  // Redirects are not followed for the feed, so a 3xx reply fails as a status, e.g. "The update
  // server answered 301 …".
  std::expected<std::optional<OfferedUpdate>, std::string> check() override {
    auto curl = start_request(feed_url_, config_.connect_timeout);
    if (!curl) return std::unexpected("The HTTP client could not be started.");
    FeedReply reply;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.feed_timeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_feed);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    const CURLcode code = curl_easy_perform(c);
    // Checked before the generic failure because the size abort also surfaces as
    // CURLE_WRITE_ERROR.
    if (code == CURLE_WRITE_ERROR && reply.too_long) return std::unexpected("The update feed is too long.");
    if (code != CURLE_OK) return std::unexpected("Could not reach the update server: " + transfer_error(c, code));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
      return std::unexpected("The update server answered " + http_status_text(status) + " for the update feed.");
    auto offered = read_update_feed(reply.body, config_.current_version);
    // Errors and "no newer version" pass through unchanged; only an actual offer needs its package
    // address vetted.
    if (!offered || !*offered) return offered;
    if (auto address = usable_address((*offered)->package_url, "update feed's package"); !address)
      return std::unexpected(address.error());
    return offered;
  }

  std::expected<void, std::string> download_and_install(const OfferedUpdate& update,
                                                        const ChunkCallback& on_chunk) override {
    // A package signed long ago, offered again, must not take the place of
    // this version: only a newer one goes in, and only with a signature
    // made for that version and that file.
    const auto order = compare_versions(update.version, config_.current_version);
    // Refuses both unparsable versions (no order) and an equal version, not just older ones.
    if (!order || *order <= 0)
      return std::unexpected(fmt::format("Version {} is not newer than the running version {}, so it is not installed.",
                                         debug_escaped(update.version), config_.current_version));
    auto signature = parse_minisign_signature(update.signature);
    if (!signature) return std::unexpected(signature.error());
    // The key id is in the signature: a package signed with another key is
    // refused before its download.
    if (auto named = check_minisign_key_id(key_, *signature); !named) return named;
    // The file name comes from the offered address, so a signature for another file name fails the
    // comparison below.
    const std::string file = package_file_name(update.package_url);
    // The comment is checked now and vouched for by the global signature
    // once the package has arrived.
    if (signature->trusted_comment != update_trusted_comment(update.version, file))
      return std::unexpected(fmt::format("The package's signature is not for the offered version {} (file {}).",
                                         debug_escaped(update.version), debug_escaped(file)));
    if (auto own = check_installation_is_own(root_); !own) return own;
    const fs::path staging = update_staging_folder(root_);
    std::error_code ec;
    // Errors of the removal are ignored; mkdir then fails on anything left over, so the staging
    // folder is always freshly made with the private mode.
    fs::remove_all(staging, ec);
    if (::mkdir(staging.c_str(), kPrivateFolderMode) != 0)
      return std::unexpected(fmt::format("The folder {} could not be made: {}", staging.string(), system_error_text(errno)));
    auto installed = install_from(staging, update, *signature, on_chunk);
    // On success the staging folder is kept: it now holds the previous tree that restart may need
    // to put back.
    if (!installed) fs::remove_all(staging, ec);
    return installed;
  }

  // Returns only on failure; on success execve replaces the process. argv and envp point into
  // `args` and `environment`, which must outlive the call.
  std::string restart() override {
    const fs::path program = root_ / kInstalledProgramPath;
    std::vector<std::string> args{program.string()};
    args.insert(args.end(), config_.restart_args.begin(), config_.restart_args.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = environment_for_programs();
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Only the standard streams and the instance's locks go on to the new
    // program, and none of this thread's blocked signals (a runtime thread
    // calls this).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    const std::vector<int> locks = config_.instance_locks ? config_.instance_locks() : std::vector<int>();
    // Done after close_range, which would otherwise mark the locks close-on-exec too; undone below
    // if exec fails.
    for (const int lock : locks) ::fcntl(lock, F_SETFD, 0);
    sigset_t none, blocked;
    sigemptyset(&none);
    // The old mask is saved in `blocked` so a failed exec can restore it.
    pthread_sigmask(SIG_SETMASK, &none, &blocked);
    ::execve(program.c_str(), argv.data(), envp.data());
    // Saved at once because the calls that follow may overwrite errno.
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
    for (const int lock : locks) ::fcntl(lock, F_SETFD, FD_CLOEXEC);
    const fs::path staging = update_staging_folder(root_);
    std::string sentence = fmt::format("The new version could not be started: {}", system_error_text(error));
    // staging/tree holds the previous version after install_from's exchange; swapping it back
    // restores it. If that swap also fails, both sentences are joined.
    if (auto back = exchange_folders(staging / "tree", root_); !back) return sentence + "; " + back.error();
    std::error_code ec;
    fs::remove_all(staging, ec);
    return sentence + "; the previous version is back in place";
  }

 private:
  // The package is unpacked only after finish has checked the signature over every byte received.
  std::expected<void, std::string> install_from(const fs::path& staging, const OfferedUpdate& update,
                                                const MinisignSignature& signature, const ChunkCallback& on_chunk) {
    const fs::path package = staging / "package.tar.gz";
    MinisignVerifier verifier(key_, signature);
    if (auto downloaded = download(update.package_url, package, verifier, on_chunk); !downloaded) return downloaded;
    if (auto verified = verifier.finish(); !verified) return verified;
    const fs::path tree = staging / "tree";
    // The unpack bound is four times the download limit: 4 GiB with the default 1 GiB.
    if (auto unpacked = unpack_package(package, tree, config_.max_package_bytes * 4); !unpacked) return unpacked;
    std::error_code ec;
    fs::remove(package, ec);
    if (auto adapted = adapt_unpacked_tree(tree, root_); !adapted) return adapted;
    // From here the new tree is the installation and the old one waits in
    // the staging folder until the new program has started.
    return exchange_folders(tree, root_);
  }

  std::expected<void, std::string> download(const std::string& url, const fs::path& file, MinisignVerifier& verifier,
                                            const ChunkCallback& on_chunk) {
    // O_EXCL requires that the file not exist yet, which holds in the freshly made staging folder.
    const FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode));
    if (!fd.valid()) return std::unexpected(fmt::format("The package could not be saved: {}", system_error_text(errno)));
    auto curl = start_request(url, config_.connect_timeout);
    if (!curl) return std::unexpected("The HTTP client could not be started.");
    // The struct lives on this frame for the whole perform call; libcurl only holds its address
    // via WRITEDATA.
    PackageDownload download{.curl = curl.get(), .fd = fd.get(), .verifier = &verifier, .on_chunk = &on_chunk,
                             .max_bytes = config_.max_package_bytes};
    CURL* c = curl.get();
    // The signature vouches for the bytes, so a package may move, but
    // never from https to plain http.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    // At most five hops, and REDIR_PROTOCOLS_STR limits their targets to https.
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive_package);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &download);
    const CURLcode code = perform_transfer(c, config_.stall_timeout).code;
    // A callback abort also shows as CURLE_WRITE_ERROR, so its more precise sentence is reported
    // first.
    if (!download.failure.empty()) return std::unexpected(download.failure);
    if (code != CURLE_OK) return std::unexpected("The download failed: " + transfer_error(c, code));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A reply with no body never reaches receive_package, so its status is checked here as well.
    if (auto failure = status_failure(status)) return std::unexpected(std::move(*failure));
    return {};
  }

  PackageUpdaterConfig config_;
  fs::path root_;
  std::string feed_url_;
  MinisignPublicKey key_;
};

}  // namespace

// Keeps scheme, host and port of the model server address; the path is replaced by kUpdateFeedPath
// and any query or fragment dropped.
std::expected<std::string, std::string> update_feed_url(std::string_view models_base_url) {
  auto url = usable_address(models_base_url, "update server");
  if (!url) return std::unexpected(url.error());
  url->set_encoded_path(kUpdateFeedPath);
  url->remove_query();
  url->remove_fragment();
  return std::string(url->buffer());
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  // std::array compares element by element, so 1.10.0 is newer than 1.9.9.
  if (va->core != vb->core) return va->core < vb->core ? -1 : 1;
  // A pre-release sorts before its release; otherwise identifier by identifier.
  if (va->pre_release.empty() || vb->pre_release.empty())
    return va->pre_release.empty() == vb->pre_release.empty() ? 0 : va->pre_release.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(va->pre_release.size(), vb->pre_release.size()); ++i)
    if (const int order = compare_identifiers(va->pre_release[i], vb->pre_release[i]); order != 0) return order;
  // With all shared identifiers equal, the shorter list sorts first: "1.0.0-alpha" before
  // "1.0.0-alpha.1". Build metadata never counts, so "1.2.3+a" equals "1.2.3+b".
  return va->pre_release.size() == vb->pre_release.size() ? 0 : va->pre_release.size() < vb->pre_release.size() ? -1 : 1;
}

std::expected<std::optional<OfferedUpdate>, std::string> read_update_feed(std::string_view body,
                                                                          std::string_view current_version) {
  // The feed comes from outside: every error names its place in the file.
  const auto unreadable = [](std::string_view error) {
    // The part of kUpdateFeedPath after its last '/', "latest.json", names the file in the error.
    const std::string_view file = kUpdateFeedPath.substr(kUpdateFeedPath.rfind('/') + 1);
    return std::unexpected("The update feed could not be read: " + json::plain_error(file, error));
  };
  auto value = json::parse(body);
  if (!value) return unreadable(value.error());
  auto fields = json::Fields::open(*value, "UpdateFeed", {"version", "notes", "platforms"});
  if (!fields) return unreadable(fields.error());
  OfferedUpdate offer;
  offer.current_version = std::string(current_version);
  const json::Value* platforms = nullptr;
  json::RecordReader reader(*fields, json::Places::named);
  reader.required("version", offer.version, json::read_string);
  reader.optional("notes", offer.notes, json::read_string);
  reader.required("platforms", platforms, [](const json::Value& v) -> std::expected<const json::Value*, std::string> {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
    return &v;
  });
  if (auto read = std::move(reader).finish(); !read) return unreadable(read.error());
  const auto order = compare_versions(offer.version, current_version);
  if (!order) return std::unexpected(fmt::format("The update feed's version {} is not a version.", debug_quoted(offer.version)));
  // A version that is not newer yields no offer without looking at the platforms map at all.
  if (*order <= 0) return std::nullopt;
  // Only this build's platform entry is read; entries for other platforms are never inspected.
  const json::Value* platform = platforms->find(kUpdatePlatform);
  if (!platform) return std::unexpected(fmt::format("The update feed offers {} without a {} package.", offer.version, kUpdatePlatform));
  // Errors inside the package entry are prefixed by both field names, "platforms" and the platform
  // key.
  const auto package_unreadable = [&](std::string_view error) {
    return unreadable(json::in_field("platforms", json::in_field(kUpdatePlatform, error)));
  };
  auto package = json::Fields::open(*platform, "UpdatePackage", {"url", "signature"});
  if (!package) return package_unreadable(package.error());
  json::RecordReader package_reader(*package, json::Places::named);
  package_reader.required("url", offer.package_url, json::read_string);
  package_reader.required("signature", offer.signature, json::read_string);
  if (auto read = std::move(package_reader).finish(); !read) return package_unreadable(read.error());
  return offer;
}

// Space-separated: with version "0.1.2" and file "x.tar.gz" this gives kAppName followed by "
// 0.1.2 linux-x86_64 file:x.tar.gz".
std::string update_trusted_comment(std::string_view version, std::string_view package_file) {
  return fmt::format("{} {} {} file:{}", kAppName, version, kUpdatePlatform, package_file);
}

std::string http_status_text(long status) { return fmt::format("{} {}", status, http_reason_phrase(status)); }

// The installation is checked first, so a copy that is not installed reports that before any key
// or feed problem.
std::expected<std::unique_ptr<Updater>, std::string> make_package_updater(PackageUpdaterConfig config) {
  auto root = find_installation(config.program);
  if (!root) return std::unexpected(root.error());
  // An empty key gets its own sentence before parsing is tried.
  if (config.public_key_base64.empty()) return std::unexpected("This build has no update key, so it cannot update itself.");
  auto key = parse_minisign_public_key_base64(config.public_key_base64);
  if (!key) return std::unexpected(key.error());
  auto feed = usable_address(config.feed_url, "update feed");
  if (!feed) return std::unexpected(feed.error());
  // The feed address is kept as the parsed URL's own buffer.
  std::string feed_url = std::string(feed->buffer());
  return std::make_unique<PackageUpdater>(std::move(config), std::move(*root), std::move(feed_url), *key);
}

// Removal errors are ignored: leftovers that cannot be removed stay, and download_and_install
// clears the staging folder again before it starts.
void remove_update_leftovers(const fs::path& program) {
  auto root = find_installation(program);
  if (!root) return;
  std::error_code ec;
  fs::remove_all(update_staging_folder(*root), ec);
}

}  // namespace qm
