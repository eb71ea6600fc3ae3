/*
 * Turns a URL whose protocol starts with "s3+" into a plain one and signs the request for it.
 * s3SignedUrl removes the prefix and the credentials, s3Resource joins the path with the query
 * parameters that count for signing, and hmacSha1 signs the text with the URL's password as key.
 * The result reaches the request as headers on the Downloader, set only after signing has
 * succeeded.
 */
#include "defines.h"
#include "encodings.h"
#include "timing.h"
#include "urireader.h"
#include <algorithm>
#include <ctime>
#include <mbedtls/md.h>
#include <set>
#include <utility>
#include <vector>

namespace{
  /// The query parameters that Version 2 signs as part of the resource.
  const std::set<std::string> &subResources(){
    static const std::set<std::string> names{
        "acl", "lifecycle", "location", "logging", "notification", "partNumber", "policy", "requestPayment",
        "torrent", "uploadId", "uploads", "versionId", "versioning", "versions", "website",
        "response-cache-control", "response-content-disposition", "response-content-encoding",
        "response-content-language", "response-content-type", "response-expires"};
    return names;
  }

  // A bare "s3+" does not count, as erasing the prefix would leave an empty protocol.
  bool isS3(const HTTP::URL &url){return url.protocol.size() > 3 && url.protocol.compare(0, 3, "s3+") == 0;}

  /// HMAC-SHA1 of text keyed with key into out (20 bytes); false after a
  /// logged failure. The context is freed on every path.
  bool hmacSha1(const std::string &key, const std::string &text, unsigned char *out){
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    if (!info){
      FAIL_MSG("error s3 MBEDTLS_MD_SHA1 unavailable");
      return false;
    }
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    const char *step = "mbedtls_md_setup";
    // The 1 asks for HMAC mode, which the hmac calls below depend on. Each stage runs while r is
    // 0, so step still names the call that failed.
    int r = mbedtls_md_setup(&ctx, info, 1);
    if (!r){
      step = "mbedtls_md_hmac_starts";
      r = mbedtls_md_hmac_starts(&ctx, (const unsigned char *)key.data(), key.size());
    }
    if (!r){
      step = "mbedtls_md_hmac_update";
      r = mbedtls_md_hmac_update(&ctx, (const unsigned char *)text.data(), text.size());
    }
    if (!r){
      step = "mbedtls_md_hmac_finish";
      r = mbedtls_md_hmac_finish(&ctx, out);
    }
    mbedtls_md_free(&ctx);
    if (r){FAIL_MSG("error s3 %s error %d", step, r);}
    return !r;
  }
}// namespace

namespace HTTP{

  std::string s3Resource(const URL &url){
    std::string res = requestPath(url);
    std::vector<std::pair<std::string, std::string>> signedArgs;
    size_t at = 0;
    while (at <= url.args.size() && !url.args.empty()){
      size_t end = url.args.find('&', at);
      if (end == std::string::npos){end = url.args.size();}
      std::string pair = url.args.substr(at, end - at);
      size_t eq = pair.find('=');
      std::string name = Encodings::URL::decode(pair.substr(0, eq));
      if (subResources().count(name)){
        std::string value = eq == std::string::npos ? "" : Encodings::URL::decode(pair.substr(eq + 1));
        // A name without '=' stays bare: "versionId=a%2Fb&acl" collects "versionId=a/b" and "acl",
        // which sorting turns into "?acl&versionId=a/b".
        signedArgs.emplace_back(name, eq == std::string::npos ? "" : "=" + value);
      }
      at = end + 1;
    }
    // Stable, so repeated names keep the order they have in the query.
    std::stable_sort(signedArgs.begin(), signedArgs.end(),
                     [](const std::pair<std::string, std::string> &a, const std::pair<std::string, std::string> &b){
                       return a.first < b.first;
                     });
    for (size_t i = 0; i < signedArgs.size(); ++i){
      res += (i ? "&" : "?") + signedArgs[i].first + signedArgs[i].second;
    }
    return res;
  }

  URL s3SignedUrl(const URL &url, const std::string &method, Downloader &dl, const std::string &date){
    if (!isS3(url)){return url;}
    URL plain(url);
    plain.protocol.erase(0, 3);
    plain.user.clear();
    plain.pass.clear();
    if (method.empty()){return plain;}
    // The two blank lines are the places of Content-MD5 and Content-Type. The date must be the
    // very text sent as the Date header below, or the signatures would differ.
    std::string toSign = method + "\n\n\n" + date + "\n" + s3Resource(url);
    unsigned char mac[20];
    if (!hmacSha1(url.pass, toSign, mac)){return plain;}
    dl.putHeader("Date", date);
    // The length is given because the digest may contain zero bytes.
    dl.putHeader("Authorization", "AWS " + url.user + ":" + Encodings::Base64::encode(std::string((char *)mac, 20)));
    return plain;
  }

  URL s3SignedUrl(const URL &url, const std::string &method, Downloader &dl){
    return s3SignedUrl(url, method, dl, Util::rfcDateString(Util::unixSecs()));
  }

}// namespace HTTP
