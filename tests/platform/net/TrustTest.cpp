/*
 * Tests certificate parsing and trust evaluation against a shared test PKI of two roots, an
 * intermediate and several leaves. A Trust is built from the chain a server would present and the
 * host name, then given anchor certificates, and `evaluate` returns a TrustEvaluation carrying a
 * trusted flag, an OpenSSL `X509_V_*` error code, a result type and a reason. Most cases set
 * anchors-only mode so that system anchors cannot take part. One test changes the process-wide
 * default anchors in TrustStore and puts the system anchors back before it finishes.
 */
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "platform/net/Certificate.h"
#include "platform/net/Trust.h"
#include "platform/net/TrustStore.h"
#include "tests/support/TestCertificates.h"

using namespace net;
using testsupport::TestCertificates;
using Leaf = TestCertificates::Leaf;

namespace {

// Dereferences the optional from `fromDER` without a check, so it relies on every certificate of
// the shared test PKI parsing.
Certificate cert(const testsupport::TestCertificate& c) { return *Certificate::fromDER(c.certificateDER); }

// The chain a server with this leaf presents.
std::vector<Certificate> presented(Leaf leaf) {
    // The whole chain comes from the identity's PEM text; for the good leaf it holds two
    // certificates, as the first test checks.
    return Certificate::fromPEM(TestCertificates::shared().identity(leaf).chainPEM);
}

}  // namespace

TEST(CertificateTest, ReadsDERAndPEMAndRefusesOtherBytes) {
    const auto& pki = TestCertificates::shared();
    std::optional<Certificate> root = Certificate::fromDER(pki.rootA().certificateDER);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->commonName(), "Tavlo Test Root A");
    EXPECT_EQ(root->organization(), "Tavlo Tests");
    // `derData` hands back exactly the bytes it was read from, so a byte comparison with the
    // source is meaningful.
    EXPECT_EQ(root->derData(), pki.rootA().certificateDER);
    // Writing the certificate out as PEM and reading it back gives a certificate equal to the one
    // parsed from DER.
    EXPECT_EQ(Certificate::fromPEM(root->pem()).at(0), *root);
    EXPECT_EQ(presented(Leaf::Good).size(), 2u);

    // A valid certificate followed by a single extra zero byte must be refused, so the parser
    // accepts only input that ends where the DER structure ends.
    std::vector<uint8_t> trailing = pki.rootA().certificateDER;
    trailing.push_back(0);
    EXPECT_FALSE(Certificate::fromDER(trailing));
    EXPECT_FALSE(Certificate::fromDER(std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(Certificate::fromDER(std::vector<uint8_t>{}));
    // PEM text with no certificate block gives an empty vector rather than an error.
    EXPECT_TRUE(Certificate::fromPEM("no certificate here").empty());
}

TEST(TrustTest, AnchorsOnlyMatrix) {
    const auto& pki = TestCertificates::shared();
    struct Row {
        const char* name;
        Leaf leaf;
        std::string host;
        std::vector<Certificate> anchors;
        bool trusted;
        int error;
    };
    // Each row states the host, the anchors and the expected outcome; the error column holds the
    // OpenSSL verify code that the evaluation must report, and it is `X509_V_OK` exactly when the
    // row is trusted.
    const Row rows[] = {
        {"pinned root", Leaf::Good, "127.0.0.1", {cert(pki.rootA())}, true, X509_V_OK},
        {"pinned root, by name", Leaf::Good, "localhost", {cert(pki.rootA())}, true, X509_V_OK},
        {"other root",
         Leaf::Good,
         "127.0.0.1",
         {cert(pki.rootB())},
         false,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"pinned intermediate", Leaf::Good, "127.0.0.1", {cert(pki.intermediateA())}, true, X509_V_OK},
        {"one of several", Leaf::Good, "127.0.0.1", {cert(pki.rootB()), cert(pki.rootA())}, true, X509_V_OK},
        {"no anchors", Leaf::Good, "127.0.0.1", {}, false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"expired", Leaf::Expired, "127.0.0.1", {cert(pki.rootA())}, false, X509_V_ERR_CERT_HAS_EXPIRED},
        {"not yet valid", Leaf::NotYetValid, "127.0.0.1", {cert(pki.rootA())}, false, X509_V_ERR_CERT_NOT_YET_VALID},
        {"wrong host", Leaf::WrongHost, "127.0.0.1", {cert(pki.rootA())}, false, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"wrong name", Leaf::Good, "example.org", {cert(pki.rootA())}, false, X509_V_ERR_HOSTNAME_MISMATCH},
        {"self-signed",
         Leaf::SelfSigned,
         "127.0.0.1",
         {cert(pki.rootA())},
         false,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"root B leaf, root B", Leaf::OtherRoot, "127.0.0.1", {cert(pki.rootB())}, true, X509_V_OK},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Trust trust(presented(r.leaf), r.host);
        trust.setAnchorCertificates(r.anchors);
        // Anchors-only mode excludes the default anchors, which is why "no anchors" fails as
        // unable to find the issuer rather than falling back to the system bundle.
        trust.setAnchorCertificatesOnly(true);
        TrustEvaluation e = trust.evaluate();
        EXPECT_EQ(e.trusted(), r.trusted) << e.reason;
        EXPECT_EQ(e.certificateError, r.error) << e.reason;
        // A trusted chain reports Unspecified; every failing row here reports
        // RecoverableTrustFailure, never Invalid.
        EXPECT_EQ(e.result, r.trusted ? TrustResultType::Unspecified : TrustResultType::RecoverableTrustFailure);
    }
}

// The leaf is presented without its intermediate, so only an anchor that signs the leaf directly
// can complete the chain.
TEST(TrustTest, AChainWithoutItsIntermediateReachesOnlyAPinnedIntermediate) {
    const auto& pki = TestCertificates::shared();
    std::vector<Certificate> leafAlone{cert(pki.leaf(Leaf::Good))};
    Trust trust(leafAlone, "127.0.0.1");
    trust.setAnchorCertificatesOnly(true);
    trust.setAnchorCertificates({cert(pki.rootA())});
    EXPECT_FALSE(trust.evaluate().trusted());  // no fetching of missing intermediates
    // Replacing the anchors on the same Trust and evaluating again takes the new set, so anchors
    // are read at each `evaluate` call.
    trust.setAnchorCertificates({cert(pki.intermediateA())});
    EXPECT_TRUE(trust.evaluate().trusted());
}

// Changes process-wide default anchors and calls `useSystemAnchors` before the end so that later
// tests see the system anchors again.
TEST(TrustTest, DefaultTrustUsesTheSystemAnchorsOrTheTestsReplacement) {
    const auto& pki = TestCertificates::shared();
    Trust trust(presented(Leaf::Good), "127.0.0.1");
    EXPECT_FALSE(trust.evaluate().trusted());  // a test root is in no system bundle
    // The same Trust object now passes without being rebuilt, so `evaluate` consults the current
    // defaults each time.
    TrustStore::setDefaultAnchors({cert(pki.rootA())});
    EXPECT_TRUE(trust.evaluate().trusted());
    TrustStore::useSystemAnchors();
    EXPECT_FALSE(trust.evaluate().trusted());
    // Extra anchors join the default ones.
    trust.setAnchorCertificates({cert(pki.rootA())});
    EXPECT_TRUE(trust.evaluate().trusted());
}

TEST(TrustTest, NothingToEvaluateIsInvalid) {
    // An empty chain is reported as Invalid, which is a different result from the recoverable
    // failure of a chain that cannot be verified.
    Trust trust({}, "127.0.0.1");
    EXPECT_EQ(trust.evaluate().result, TrustResultType::Invalid);
    EXPECT_FALSE(trust.evaluate().trusted());
}

// The host "[::1]" is stored as "::1", the form an IP address check compares against.
TEST(TrustTest, BracketedIPv6HostsAreCheckedWithoutBrackets) { EXPECT_EQ(Trust({}, "[::1]").host(), "::1"); }
