#ifndef TOVRA_TEST_TEST_VALUES_H_
#define TOVRA_TEST_TEST_VALUES_H_

// The made-up credentials and addresses that the tests and benches share.

namespace tovra::test {

// A made-up token and key pair. No part of them may show in any output, so the tests search
// for them without ever printing them.
inline constexpr char kTokenId[] = "591738";
inline constexpr char kTokenSecret[] = "e2eS3cretNeverShown";
inline constexpr char kToken[] = "591738,e2eS3cretNeverShown";  // kTokenId,kTokenSecret
inline constexpr char kSecretId[] = "AKIDprocessTestOnly7Q";
inline constexpr char kSecretKey[] = "pr0cessTestKeyNeverShownX";

// What a record holds before an update, and the address the echo service answers.
inline constexpr char kOldIp[] = "198.51.100.1";
inline constexpr char kIp[] = "203.0.113.7";

}  // namespace tovra::test

#endif  // TOVRA_TEST_TEST_VALUES_H_
