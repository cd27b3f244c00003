// libcurl, loaded on first use. Only login, the Control Plane calls and the
// updater speak HTTP; linking libcurl would map it and the twenty-odd libraries
// it depends on into every run, tunnels included (megabytes of resident memory
// and a slower start). The functions below carry libcurl's own names, so callers
// use the usual API, and forward to the library once it is loaded.
//
// They are never exported from the program, so the loaded library's calls to
// its own functions stay inside the library.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

struct Api {
  std::string error;  // why loading failed; empty once loaded
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  void (*free)(void*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLU* (*url)() = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
  const char* (*url_strerror)(CURLUcode) = nullptr;
};

template <class F>
bool bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

Api load() {
  Api api;
  void* lib = dlopen(ORV_LIBCURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    api.error = std::string("không nạp được libcurl (" ORV_LIBCURL_SONAME "): ") + (why ? why : "?");
    return api;
  }
  const bool ok = bind(lib, "curl_global_init", api.global_init) && bind(lib, "curl_easy_init", api.easy_init) &&
                  bind(lib, "curl_easy_cleanup", api.easy_cleanup) && bind(lib, "curl_easy_setopt", api.easy_setopt) &&
                  bind(lib, "curl_easy_getinfo", api.easy_getinfo) &&
                  bind(lib, "curl_easy_perform", api.easy_perform) &&
                  bind(lib, "curl_easy_strerror", api.easy_strerror) && bind(lib, "curl_free", api.free) &&
                  bind(lib, "curl_slist_append", api.slist_append) &&
                  bind(lib, "curl_slist_free_all", api.slist_free_all) && bind(lib, "curl_url", api.url) &&
                  bind(lib, "curl_url_cleanup", api.url_cleanup) && bind(lib, "curl_url_get", api.url_get) &&
                  bind(lib, "curl_url_set", api.url_set) && bind(lib, "curl_url_strerror", api.url_strerror);
  if (!ok) {
    api = Api{};
    api.error = "libcurl (" ORV_LIBCURL_SONAME ") thiếu hàm cần dùng";
  }
  // The library stays loaded for the life of the process.
  return api;
}

const Api& api() {
  static const Api loaded = load();
  return loaded;
}

bool ready() { return api().error.empty(); }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return ready() ? api().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return ready() ? api().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* curl) {
  if (curl != nullptr && ready()) api().easy_cleanup(curl);
}

// Every option takes one argument whose kind follows from the option's range.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (!ready()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);  // NOLINT(clang-diagnostic-varargs): libcurl's declaration; an enum is passed as an int
  CURLcode rc;
  // NOLINTNEXTLINE(bugprone-branch-clone): the branches differ in va_arg's type, which the check does not compare
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = api().easy_setopt(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = api().easy_setopt(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = api().easy_setopt(curl, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = api().easy_setopt(curl, option, va_arg(args, curl_off_t));
  } else {
    rc = api().easy_setopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

// Every query takes one pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (!ready()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);  // NOLINT(clang-diagnostic-varargs): libcurl's declaration; an enum is passed as an int
  const CURLcode rc = api().easy_getinfo(curl, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) { return ready() ? api().easy_perform(curl) : CURLE_FAILED_INIT; }

const char* curl_easy_strerror(CURLcode code) { return ready() ? api().easy_strerror(code) : api().error.c_str(); }

void curl_free(void* p) {
  if (p != nullptr && ready()) api().free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return ready() ? api().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr && ready()) api().slist_free_all(list);
}

CURLU* curl_url() { return ready() ? api().url() : nullptr; }

void curl_url_cleanup(CURLU* url) {
  if (url != nullptr && ready()) api().url_cleanup(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
  return ready() ? api().url_get(url, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  return ready() ? api().url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) { return ready() ? api().url_strerror(code) : api().error.c_str(); }

}  // extern "C"
