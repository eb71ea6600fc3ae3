#include "lib/encodings.h"
#include "lib/json.h"
#include "lib/secure.h"
#include <gtest/gtest.h>

namespace{
  const std::string msg448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string msg896 = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
                             "qrsmnopqrstnopqrstu";

  std::string hexOf(void (*fn)(const char *, size_t, char *), const std::string &in, size_t len){
    std::string out(len, '\0');
    fn(in.data(), in.size(), &out[0]);
    return Encodings::Hex::encode(out);
  }

  /// Bytes (i * mul + add) & 0xff: a fixed message of any length.
  std::string pattern(size_t n, unsigned mul, unsigned add){
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i){s[i] = (char)((i * mul + add) & 0xff);}
    return s;
  }

  std::string hmacHex(const std::string &msg, const std::string &key, Secure::SHA bits){
    std::string out(bits / 8, '\0');
    Secure::hmac_shabin(msg.data(), msg.size(), key.data(), key.size(), &out[0], bits);
    return Encodings::Hex::encode(out);
  }
}// namespace

// RFC 1321 appendix A.5.
TEST(Secure, Md5Rfc1321Suite){
  const char *cases[][2] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto &c : cases){
    EXPECT_EQ(Secure::md5(std::string(c[0])), c[1]) << c[0];
    EXPECT_EQ(Secure::md5(c[0], strlen(c[0])), c[1]) << c[0];
    EXPECT_EQ(hexOf(Secure::md5bin, c[0], 16), c[1]) << c[0];
  }
}

// FIPS 180-4 example messages.
TEST(Secure, Sha2Fips180Examples){
  EXPECT_EQ(Secure::sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Secure::sha256(msg448), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hexOf(Secure::sha384bin, "abc", 48), "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
                                                 "8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(hexOf(Secure::sha384bin, msg896, 48), "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712"
                                                  "fcc7c71a557e2db966c3e9fa91746039");
  EXPECT_EQ(hexOf(Secure::sha512bin, "abc", 64), "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                                 "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(hexOf(Secure::sha512bin, msg896, 64), "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
                                                  "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909");
  // SHA-1 for request signing (FIPS 180-4 "abc").
  EXPECT_EQ(Secure::sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Lengths around the padding boundaries (one or two final blocks); digests
// from python3 hashlib over the bytes (i * 7 + 3) & 0xff.
TEST(Secure, PaddingBoundaries){
  struct{
    size_t n;
    const char *md5, *sha256, *sha384, *sha512;
  }cases[] = {
      {55, "52c0e574e1198de5fe3f8f11440dcb1b", "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b",
       "fc2728f452750d08b5dbad1aea53202e7fc19c06894d13e36c433b0444a899277c49f16e0577c03db0f0605578836ef6",
       "14fd424b1fcadee624da946ab03f7e1def7c0d6e00f689594319881a26ff30b875ba4c622ac13100c8cc784c9c2eb23159aecbb4a02e3999062f551193e2b256"},
      {56, "46c9907fc908ee68b1e7b8e71286a518", "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27",
       "6c969a865f38d2eaac60b7963a84c97ba27bcb76e589cbe1e2e89ead6aee4ad0337a4268f054be49c604ddd99692036d",
       "480fa85be41ef55a41208ca28ffc8743c91cf7d24758defe6f95bfb16de614fc86b701034896b047dd571de4318853d80e0809df162f1752cb26da6ddb94a0dd"},
      {63, "a62f6d59e837867693f042f5b8f5a236", "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055",
       "be67a9a1162c1d97f183980dc811f4f4f835b8b850eb32ecbf87397b26369bc6646a8f2234940dcff142b627c8e21ebb",
       "ecd42a703a4e93e163d60d55e3785b1a763838b0351bc2e6f7c94b4bfb24f9aa15da5d744ebcebe11f0fc4315d45ba3a047b6e60e07448357f2795bf34b73502"},
      {64, "7160b8fb5e9e4023d549c3971fbaeead", "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241",
       "99d26430f561864c2f7d90b68650b960c86c85d6bf7f54ceeee404bdd59663a7f05588b5c750b862a2a24f6a9ad4c050",
       "8f3cc30b3fb5bf963688a46488249248ac2c67f0f85a145233c6c1e3c16dcd1df634c07d1d31da02576f65b9cf64e1c3fdb318b689b8a14e2e9552bcf30fb133"},
      {65, "70bd662e7aefbda85a0f7244167b7897", "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e",
       "cada16d798ec25243470f7827eb89a2402d52680b092dffc0f59f5a919e5058aebf7ad79dba85c61b179d23534d7c855",
       "22050d1b2c5bd016c4b04c3e84f513ffbbbc057f83dc9ab196fee6684e5ee19d98b84c6538b3c5e1fc67dbc484e9d0a198254e41d0fa0cf5106991e106632419"},
      {111, "13f00cb15f0c3fe588d1c17cde14b38f", "67d9492e628fd376e0b2efec8ca2b99b123e202cf620deb270728df979b2f73e",
       "341388a9dc2275074e90cf394323761919761c805fd9e370977c9966a0e8c81a52135f02577670b0071638a4a26dbc31",
       "68cffa6d0d76f309c9ce0d35280939f8e25990c43b7b086ccdf709be35b07d4ddba599541ff2b1c19d34ea49aeafb9659adb7ac3c0b078bb30a22d57fc6687ef"},
      {112, "5fe6a9f76b541ec645559589da9a088a", "96b928cff8528dbb99602c709a65b846cb6467acb8b722f0d758e4dc27bfc508",
       "619cc5d06138526d70659eccf602d197e63e1050e22039a7feb40a30a5b2b08fb03729e291df12f8c576e6f1cd8af22a",
       "d0865c524d1dddf7c23b799c413f5adcd7caefd3f66a9b49750ec81066012c25a8bcf94ddea6dc525691673097ca40e0101e897fc97218cfdb0704084e2bef4b"},
      {128, "10b2da1a82f16d99a81a7203fe9f02cb", "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6",
       "e8480e9c4dd90f88104a79cbaccec48edbd798a142b4f241d726dc252f1502350e824c7d18dadd59d7d716919fb8f9bf",
       "99b16f17aa0b969a5b8f08f367719d516e330ccd2660b6f0688ec031dbc783de50a1cd185a2568dba75070a2403d17d4741d163578515dfd2ff756ddfe4d47b1"},
      {129, "03fefbbcebe2959cf2270241aafe0250", "307f8fc2c1622b92762e818d39a185d4d667ad49a4b07ceae1f4afa008a93ec4",
       "430173387764874661acba1e914e50f6d0fbac534809e859b1da4396fad3d5f24c25c6a2d02486d8fbda3994713d981a",
       "a1556e29185778aa5991e34b8884c840d589f0fbb4b8ed590e51e9ac4eb03a008125000db2671f8fe7f485b59a77b518670078ecb41a54b4cd02a7f1d2ca4c6d"},
  };
  for (auto &c : cases){
    std::string m = pattern(c.n, 7, 3);
    EXPECT_EQ(Secure::md5(m), c.md5) << c.n;
    EXPECT_EQ(Secure::sha256(m.data(), m.size()), c.sha256) << c.n;
    EXPECT_EQ(hexOf(Secure::sha384bin, m, 48), c.sha384) << c.n;
    EXPECT_EQ(hexOf(Secure::sha512bin, m, 64), c.sha512) << c.n;
  }
}

TEST(Secure, ShaBinChoosesSize){
  std::string out(70, 'x');
  Secure::shabin("abc", 3, &out[0], Secure::SHA384);
  EXPECT_EQ(Encodings::Hex::encode(out.substr(0, 48)), hexOf(Secure::sha384bin, "abc", 48));
  EXPECT_EQ(out.substr(48), std::string(22, 'x'));
  std::string untouched(70, 'x');
  Secure::shabin("abc", 3, &untouched[0], (Secure::SHA)128);
  EXPECT_EQ(untouched, std::string(70, 'x'));
}

// RFC 4231 test cases 1 to 7 (case 5 compares its 128-bit truncation).
TEST(Secure, HmacSha2Rfc4231){
  std::string key6(131, '\xaa');
  struct{
    std::string key, msg;
    const char *s256, *s384, *s512;
  }cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
      {pattern(25, 1, 1), std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b", "3abf34c3503b2a23a46efc619baef897",
       "415fad6271580a531d4179bc891d87a6"},
      {key6, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {key6, "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
             "to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  int n = 0;
  for (auto &c : cases){
    ++n;
    std::string s256 = Secure::hmac_sha(c.msg, c.key, Secure::SHA256);
    std::string s384 = Secure::hmac_sha(c.msg.data(), c.msg.size(), c.key.data(), c.key.size(), Secure::SHA384);
    std::string s512 = hmacHex(c.msg, c.key, Secure::SHA512);
    EXPECT_EQ(s256.substr(0, strlen(c.s256)), c.s256) << "case " << n;
    EXPECT_EQ(s384.substr(0, strlen(c.s384)), c.s384) << "case " << n;
    EXPECT_EQ(s512.substr(0, strlen(c.s512)), c.s512) << "case " << n;
    EXPECT_EQ(s256.size(), 64u);
    EXPECT_EQ(s384.size(), 96u);
  }
}

// A key of exactly the block size is used as it is, one byte longer is
// hashed first; digests from python3 hmac over the key bytes (i * 13 + 1).
TEST(Secure, HmacKeyAtBlockSize){
  struct{
    size_t keyLen;
    const char *s256, *s512;
  }cases[] = {
      {64, "530a2f26fce5d5ea288a015df6ff0f64b33acc2751b91109215b7c37128bc12b",
       "8036a98e5c61134ebbdd831e8225998e42065dfaf3b0c0e0854a7672ad598180515ecbd53f2a930064c0b02ac0de6719e7ccdc35045921926d0c9d94b74a0160"},
      {65, "e0da292fc0034d49ddb418ac99b9d77922568ed8dc6e046354310c6fe919f6f4",
       "bb3f6c996e0a3f10c7d1ad33e592eb6e8fa0ce28746e5742dbe2feb382131f889da1328337fd9939b80e3cba8277fccb888df9a389b3dc61c8b72aff57b2c08a"},
      {128, "8b2a31bd25e8845b8159614e1b36aa816f249d211ea8dd63cca0f115d6c60891",
       "6919de463ec70c3710eb283791544582787d7c4263291e13b57badf22bd72c7a1ce14e14063e0a0cdeec7aec29810636d26d5b579483aa448f905da8246dc4dc"},
      {129, "c425fc2f2f921efe769b98dedd799aa80ed8e7ae95ca55e105d2d5d68de86ee5",
       "06e2e80427b62f5e75f2bee6228bb41884c668357620621f5781cef718a650b9161d022a41a0de2f828e5900cb5e5c86cc35ec600481d52207936f22f70413bc"},
  };
  for (auto &c : cases){
    std::string key = pattern(c.keyLen, 13, 1);
    EXPECT_EQ(Secure::hmac_sha("boundary", key, Secure::SHA256), c.s256) << c.keyLen;
    EXPECT_EQ(Secure::hmac_sha("boundary", key, Secure::SHA512), c.s512) << c.keyLen;
  }
}

// The generic construction over a hash it is handed: HMAC-MD5 (python3
// hmac) and HMAC-SHA-1 (RFC 2202 cases 1, 2 and 6), as request signing uses it.
TEST(Secure, GenericHmac){
  EXPECT_EQ(Secure::hmac("The quick brown fox jumps over the lazy dog", "key", 16, Secure::md5bin, 64),
            "80070713463e7749b90c2dc24911e275");
  EXPECT_EQ(Secure::hmac("Hi There", std::string(20, '\x0b'), 20, Secure::sha1bin, 64),
            "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(Secure::hmac("what do ya want for nothing?", "Jefe", 20, Secure::sha1bin, 64),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(Secure::hmac("Test Using Larger Than Block-Size Key - Hash Key First", std::string(80, '\xaa'), 20,
                         Secure::sha1bin, 64),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  std::string out(16, 'x');
  Secure::hmacbin("m", 1, "k", 1, 16, nullptr, 64, &out[0]);
  EXPECT_EQ(out, std::string(16, 'x'));
  EXPECT_EQ(Secure::hmac("m", "k", 32, Secure::sha256bin, 16), "");
}

TEST(Secure, HmacShaRejectsOtherSizes){
  EXPECT_EQ(Secure::hmac_sha("m", "k", (Secure::SHA)224), "");
  std::string out(8, 'x');
  Secure::hmac_shabin("m", 1, "k", 1, &out[0], (Secure::SHA)1);
  EXPECT_EQ(out, std::string(8, 'x'));
}

// RFC 7515 appendix A.1: an HMAC-SHA-256 signature under a JWK-style key.
TEST(Secure, DigestHmacWithJsonKey){
  JSON::Value key;
  key["kty"] = "oct";
  key["k"] = "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";
  std::string input = "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0"
                      "dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
  EXPECT_EQ(Secure::digest_hmac(input, key, Secure::SHA256), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  // No "k" member (or not a string) signs with the empty key (python3 hmac).
  const char *emptyKey384 = "maPlgmFs8C7CTc81X7ueHMq2cXi-YpvFK-cam1mE-vWp67SOChlfeIzFo8cuNDQS";
  JSON::Value none;
  none["kty"] = "oct";
  EXPECT_EQ(Secure::digest_hmac("data", none, Secure::SHA384), emptyKey384);
  JSON::Value number;
  number["k"] = 5;
  EXPECT_EQ(Secure::digest_hmac("data", number, Secure::SHA384), emptyKey384);
  EXPECT_EQ(Secure::digest_hmac("data", JSON::Value(), Secure::SHA384), emptyKey384);
  EXPECT_EQ(Secure::digest_hmac("data", key, (Secure::SHA)160), "");
}

TEST(Secure, LetterHash){
  EXPECT_EQ(Secure::fnv1a("/live/clip.mp4"), "ypenhrhfbllqub");
  EXPECT_EQ(Secure::fnv1a("abc"), "fnbooehcsdnnsg");
  EXPECT_EQ(Secure::fnv1a("clip.mp4"), "ilntzmcirdcrq");
  // Bytes count as unsigned: a high byte must not sign-extend into the XOR.
  EXPECT_NE(Secure::fnv1a("\xff"), Secure::fnv1a("\x7f"));
  std::string high = Secure::fnv1a(std::string("\xe9t\xe9", 3));
  for (char c : high){EXPECT_TRUE(c >= 'a' && c <= 'z');}
}
