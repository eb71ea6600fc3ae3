#include "lib/urireader.h"
#include "test/support/util_fixtures.h"
#include <gtest/gtest.h>

namespace{
  const std::string CREDS = "AKIAIOSFODNN7EXAMPLE:wJalrXUtnFEMI%2FK7MDENG%2FbPxRfiCYEXAMPLEKEY@";
  const std::string SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

  std::string s3Url(const std::string &rest, const std::string &proto = "s3+https"){
    return proto + "://" + CREDS + "s3.us-west-1.amazonaws.com/" + rest;
  }
}// namespace

// The published Version 2 examples, path-style.
TEST(S3Signing, PublishedExamples){
  struct{
    const char *rest, *date, *sig;
  } cases[] = {
      {"awsexamplebucket1/photos/puppy.jpg", "Tue, 27 Mar 2007 19:36:42 +0000", "qgk2+6Sv9/oM7G3qLEjTH1a1l1g="},
      {"awsexamplebucket1/?prefix=photos&max-keys=50&marker=puppy", "Tue, 27 Mar 2007 19:42:41 +0000",
       "m0WP8eCtspQl5Ahe6L1SozdX9YA="},
      {"awsexamplebucket1/?acl", "Tue, 27 Mar 2007 19:44:46 +0000", "82ZHiFIjc+WbcwFKGUVEQspPn+0="},
  };
  for (auto &c : cases){
    HTTP::Downloader dl;
    HTTP::URL plain = HTTP::s3SignedUrl(HTTP::URL(s3Url(c.rest)), "GET", dl, c.date);
    EXPECT_EQ(dl.extraHeaders["Authorization"], std::string("AWS AKIAIOSFODNN7EXAMPLE:") + c.sig) << c.rest;
    EXPECT_EQ(dl.extraHeaders["Date"], c.date);
    EXPECT_EQ(plain.protocol, "https");
    EXPECT_TRUE(plain.user.empty() && plain.pass.empty());
    EXPECT_EQ(plain.getUrl().find("EXAMPLE"), std::string::npos);
  }
}

TEST(S3Signing, WhatIsSigned){
  struct{
    const char *rest, *resource;
  } cases[] = {
      {"b/a b", "/b/a%20b"},
      {"b/a%3Fb", "/b/a%3Fb"},
      {"b/k:=@[]&x", "/b/k:=@%5B%5D&x"},
      {"b/o?versionId=3&acl&x=1", "/b/o?acl&versionId=3"},
      {"b/o?response-content-type=text%2Fplain", "/b/o?response-content-type=text/plain"},
      {"b/o?uploads&partNumber=2&uploadId=a%20b", "/b/o?partNumber=2&uploadId=a b&uploads"},
      {"b/", "/b/"},
      {"", "/"},
  };
  for (auto &c : cases){EXPECT_EQ(HTTP::s3Resource(HTTP::URL(s3Url(c.rest))), c.resource) << c.rest;}
}

TEST(S3Signing, PlainUrlsAndNoMethod){
  HTTP::Downloader dl;
  HTTP::URL https("https://u:p@h:8443/b/k?x=1");
  EXPECT_EQ(HTTP::s3SignedUrl(https, "GET", dl).getUrl(), https.getUrl());
  HTTP::URL bare("s3+://u:p@h/b/k");
  EXPECT_EQ(HTTP::s3SignedUrl(bare, "GET", dl).getUrl(), bare.getUrl());
  EXPECT_TRUE(dl.extraHeaders.empty());

  HTTP::URL plain = HTTP::s3SignedUrl(HTTP::URL("s3+http://k:s@h:9000/b/k?x=1"), "", dl);
  EXPECT_EQ(plain.getUrl(), "http://h:9000/b/k?x=1");
  EXPECT_TRUE(dl.extraHeaders.empty());

  std::string log = VornTest::captureStderr([&]{
    HTTP::URL u = HTTP::s3SignedUrl(HTTP::URL(s3Url("b/k")), "PUT", dl);
    EXPECT_EQ(u.getUrl(), "https://s3.us-west-1.amazonaws.com/b/k");
  });
  const std::string &auth = dl.extraHeaders["Authorization"];
  ASSERT_EQ(auth.size(), std::string("AWS AKIAIOSFODNN7EXAMPLE:").size() + 28);
  EXPECT_EQ(auth.back(), '=');
  EXPECT_FALSE(dl.extraHeaders["Date"].empty());
  EXPECT_EQ(log.find(SECRET), std::string::npos);
}
