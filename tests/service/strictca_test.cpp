// What the test CA service checks before it renews, as a strict CA does: every bad request is
// refused with status -3 and the reason in its log, a good one is issued. And its close mode.

#include "support/testca.h"

#include "platform/certificate/der.h"
#include "platform/certificate/opensslptr.h"

#include "soapH.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <functional>

using namespace servicetest;
using testutil::TestPki;
using testutil::testPki;

namespace {

using Bytes = std::vector<unsigned char>;
using X509Ptr = platform::OpenSslPtr<X509, X509_free>;
using KeyPtr = platform::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = platform::OpenSslPtr<BIO, BIO_free_all>;
using NamePtr = platform::OpenSslPtr<X509_NAME, X509_NAME_free>;
using Properties = std::vector<std::pair<std::string, std::string>>;

// Sent explicitly by call() and not left to the stub's default, so that a case can put another
// action in its place.
const std::string renewAction = "http://ca.traven.example/cserver-20060729/renewCertificate";

// Names are compared as encoded bytes because X509_NAME_cmp works on a normalised form that
// ignores, for one, differences of case. A change made by re-encoding could pass unnoticed there.
Bytes nameDer(const X509_NAME* name)
{
    return platform::toDer(name, i2d_X509_NAME);
}

// Gives one line without breaks. Every started group of 3 bytes takes 4 characters, and one more
// is reserved for the NUL that EVP_EncodeBlock writes: 100 bytes need 4 * 34 + 1 = 137. The resize
// then drops the NUL.
std::string base64Of(const Bytes& data)
{
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                                   static_cast<int>(data.size()))));
    return out;
}

// Line breaks inside the text are not removed here, so the caller has to strip them first. Text
// that does not decode, such as the "(absent)" marker, gives null.
X509Ptr certificateFrom(const std::string& base64)
{
    Bytes bytes(base64.size());
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                                  static_cast<int>(base64.size()));
    if (n < 0)
        return nullptr;
    const unsigned char* p = bytes.data();
    // For padded text n includes one or two zero bytes after the certificate. They do no harm,
    // because d2i_X509 stops at the end of the structure and the end position is not checked.
    return X509Ptr(d2i_X509(nullptr, &p, n));
}

// A card holder's current certificate and its key.
struct Holder {
    X509Ptr cert;
    KeyPtr key;
};

// How a holder's certificate is issued again: same subject (unless given) and key.
struct Reissue {
    const char* issuer = "ca";           // PKI name of the issuing CA
    // Both limits are days counted from now, negative for the past. The defaults make a
    // certificate that became valid yesterday and lasts another year.
    long notBeforeDays = -1;
    long notAfterDays = 365;
    // Null keeps the holder's own subject. The name is borrowed, so it has to live until
    // reissued() returns.
    const X509_NAME* subject = nullptr;
};

// The test PKI's holders and what the cases make from them.
class Kit {
public:
    // Keeps a reference to the PKI, because load() and reissued() read further files later; the
    // PKI must outlive the kit.
    explicit Kit(const TestPki& pki) : pki_(pki)
    {
        dsig = load("holder-dsig");
        nrep = load("holder-nrep");
        someoneElse.reset(X509_NAME_new());
        // The -1 for the length takes the text up to its NUL, the -1 for the position appends, and
        // the 0 starts a new RDN. The name then holds this one entry.
        X509_NAME_add_entry_by_txt(someoneElse.get(), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Someone Else"), -1, -1, 0);
    }

    // The default shape gives a request that the CA accepts; each refusal case that needs a faulty
    // request changes a single field of it.
    std::string request(const Holder& holder, const RequestShape& shape = {}) const
    {
        return base64Of(cardRequest(holder.cert.get(), holder.key.get(), shape));
    }
    static std::string certificate(const Holder& holder)
    {
        return base64Of(platform::toDer(holder.cert.get(), i2d_X509));
    }

    // The five properties as the client sends them, for `d` and `n`.
    Properties renewal(const Holder& d, const Holder& n) const
    {
        // The order is part of the contract: the CA refuses the whole call when these five names
        // come in another order. Passing the same holder as `d` and `n` puts a certificate into
        // the slot meant for the other key usage.
        return {{"req_nrep", request(n)}, {"req_dsig", request(d)}, {"email", "ana@example.org"},
                {"cert_dsig", certificate(d)}, {"cert_nrep", certificate(n)}};
    }
    Properties renewal() const { return renewal(dsig, nrep); }

    // Makes a changed copy of the holder's certificate: issuer, validity and, if given, the
    // subject are replaced, and the issuing CA's key signs it again. The public key and the
    // extensions other than the authority key identifier stay, so the key usage still fits the
    // slot.
    Holder reissued(const Holder& holder, const Reissue& how) const
    {
        const Holder issuer = load(how.issuer);
        // Both parts are duplicated, so the kit's own holder stays as it was and can serve in the
        // same test.
        Holder out{X509Ptr(X509_dup(holder.cert.get())), KeyPtr(EVP_PKEY_dup(holder.key.get()))};
        // The old authority key identifier would send the chain search to the old issuer.
        const int aki = X509_get_ext_by_NID(out.cert.get(), NID_authority_key_identifier, -1);
        // The index is negative when there is no such extension. X509_delete_ext only detaches the
        // extension and hands it to the caller, who has to free it.
        if (aki >= 0)
            X509_EXTENSION_free(X509_delete_ext(out.cert.get(), aki));
        // The signature covers all the fields set before it, so signing has to come last. The
        // chain stops at the first step that fails. X509_sign returns the signature's length, or 0
        // on failure, hence the comparison. 86400 turns days into seconds, so -400 days are
        // -34560000.
        const bool ok = X509_set_issuer_name(out.cert.get(), X509_get_subject_name(issuer.cert.get()))
            && (!how.subject || X509_set_subject_name(out.cert.get(), how.subject))
            && X509_gmtime_adj(X509_getm_notBefore(out.cert.get()), how.notBeforeDays * 86400)
            && X509_gmtime_adj(X509_getm_notAfter(out.cert.get()), how.notAfterDays * 86400)
            && X509_sign(out.cert.get(), issuer.key.get(), EVP_sha256()) > 0;
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // The holder is returned even after a failure, which still marks the test as failed.
        EXPECT_TRUE(ok) << "cannot issue the test certificate";
        return out;
    }

    Holder load(const std::string& name) const
    {
        BioPtr certBio(BIO_new_file(pki_.file((name + ".pem").c_str()).c_str(), "r"));
        BioPtr keyBio(BIO_new_file(pki_.file((name + ".key").c_str()).c_str(), "r"));
        // A file that cannot be opened leaves its part null, and the check below then reports
        // which PKI entry was asked for.
        Holder holder{X509Ptr(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr),
                      KeyPtr(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr)};
        EXPECT_TRUE(holder.cert && holder.key) << "cannot read " << name << " of the test PKI";
        return holder;
    }

    Holder dsig, nrep;
    NamePtr someoneElse;

private:
    const TestPki& pki_;
};

// Changes the value in place and leaves the order alone, which matters because the CA checks the
// order. A name that is not in the list changes nothing.
void replace(Properties& properties, const std::string& name, const std::string& value)
{
    for (auto& [n, v] : properties)
        if (n == name)
            v = value;
}

// The marker lets a test tell a certificate that was not sent from an empty property.
std::string valueOf(const Properties& properties, const std::string& name)
{
    for (const auto& [n, v] : properties)
        if (n == name)
            return v;
    return "(absent)";
}

class StrictCaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string whyNot;
        pki = testPki(&whyNot);
        if (!pki)
            FAIL() << "no test PKI: " << whyNot;
        // Comes after the check because the kit's constructor already reads the holders' files
        // through *pki.
        kit = std::make_unique<Kit>(*pki);
    }

    void startCa(TestCa& ca, const std::vector<std::string>& holderCas, const char* mode = "status0")
    {
        TestCa::Settings settings;
        settings.mode = mode;
        // Takes PKI names and hands the service file paths: "other-ca" becomes the path of
        // other-ca.pem. An empty list names no holders' CAs, and the service then checks against
        // its issuing CA.
        for (const std::string& name : holderCas)
            settings.holderCas.push_back(pki->file((name + ".pem").c_str()));
        std::string error;
        ASSERT_TRUE(ca.start(*pki, settings, error)) << error;
    }

    // One renewCertificate call over mutual TLS; the call's result and the answer's properties.
    int call(const TestCa& ca, const Properties& properties, Properties& answer,
             const std::string& action = renewAction)
    {
        Client client;
        // EXPECT is used because this function returns a value, so after a failed setup the call
        // is still tried and its result returned.
        EXPECT_EQ(client.setup(tlsTransport(*pki)), SOAP_OK) << client.fault();
        PropertyList list;
        for (const auto& [name, value] : properties)
            list.add(name, value);
        ns2__RenewCertificateRequestType request;
        request.property = list.pointers();
        ns2__RenewCertificateResponseType response;
        const int result = soap_call___ns1__renewCertificate(client.soap(), ca.endpoint().c_str(), action.c_str(),
                                                             &request, response);
        // The values are copied out before the client and its soap context go at the end of this
        // function. Entries are appended, so callers pass an empty list; after a call without an
        // answer it stays empty.
        for (const ns2__PropertyType* p : response.property)
            answer.emplace_back(p->name, p->__item);
        return result;
    }

    const TestPki* pki = nullptr;
    std::unique_ptr<Kit> kit;
};

// A request the CA must refuse, and why.
struct BadRequest {
    const char* name;
    // A function and not a finished list, because the cases are made outside any fixture, while
    // the kit exists only once SetUp has run. The test calls it with its own kit.
    std::function<Properties(const Kit&)> properties;
    const char* slot;     // the request property refused, or "" when the call as a whole is
    std::string reason;   // in the message and in the log
    // PKI names, passed on to startCa. Empty in most cases, which leaves the issuing CA as the one
    // that must have signed the certificates.
    std::vector<std::string> holderCas = {};
    std::string action = renewAction;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadRequest. Without it a failure would print the object's raw bytes.
void PrintTo(const BadRequest& c, std::ostream* out)
{
    *out << c.name;
}

class StrictCaRefusalTest : public StrictCaTest, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(StrictCaRefusalTest, RefusesWithTheReasonLogged)
{
    const BadRequest& c = GetParam();
    TestCa ca;
    ASSERT_NO_FATAL_FAILURE(startCa(ca, c.holderCas));
    Properties answer;
    // A refusal is an ordinary answer, so the call itself has to succeed even when the CA rejects
    // it as a whole.
    ASSERT_EQ(call(ca, c.properties(*kit), answer, c.action), SOAP_OK);

    const std::string slot = c.slot;
    EXPECT_EQ(valueOf(answer, "status"), "-3");
    // A refused request gives "req_dsig: " and the reason; a call refused as a whole gives the
    // reason alone.
    EXPECT_EQ(valueOf(answer, "message"), slot.empty() ? c.reason : slot + ": " + c.reason);
    // Neither certificate may come back, even where only one slot is bad. In WrongSubject, for
    // example, req_dsig is good and yet its certificate is withheld.
    EXPECT_EQ(valueOf(answer, "dsig"), "(absent)");
    EXPECT_EQ(valueOf(answer, "nrep"), "(absent)");
    const std::string log = ca.logged(1, "txt");
    // The log line has the form "refused req_dsig: -3 reason", or "refused: -3 reason" without a
    // slot. The newline in the search text makes the reason match up to the end of the line.
    EXPECT_NE(log.find((slot.empty() ? "refused: -3 " : "refused " + slot + ": -3 ") + c.reason + "\n"),
              std::string::npos) << log;
    // A refused call is not looked into; a refused request is not issued.
    EXPECT_EQ(log.find(slot.empty() ? "parsed " : "issued " + slot), std::string::npos) << log;
}

// The words after the colon are OpenSSL's own text for the verification error, so these
// expectations depend on its wording.
const std::string notFromHolderCa =
    "the certificate to renew does not verify against the holders' CAs: unable to get local issuer certificate";

INSTANTIATE_TEST_SUITE_P(Requests, StrictCaRefusalTest, ::testing::Values(
    BadRequest{"WrongSubject", [](const Kit& k) {
                   Properties p = k.renewal();
                   // The request is still signed with the holder's own key, so the subject is the
                   // only thing that does not fit the certificate.
                   replace(p, "req_nrep", k.request(k.nrep, {.subject = k.someoneElse.get()}));
                   return p;
               },
               "req_nrep", "the request's subject is not the subject of the certificate to renew"},
    BadRequest{"ExpiredCertificate", [](const Kit& k) {
                   // The validity runs from 400 days ago until yesterday. The issuer stays the
                   // default "ca", so the chain is good and only the expiry can be the reason.
                   return k.renewal(k.reissued(k.dsig, {.notBeforeDays = -400, .notAfterDays = -1}), k.nrep);
               },
               "req_dsig", "the certificate to renew does not verify against the holders' CAs: certificate has expired"},
    BadRequest{"CertificateFromAnotherCa", [](const Kit& k) {
                   // Only the nrep certificate comes from the other CA. No holders' CAs are named,
                   // so the issuing CA alone counts and this signature leads nowhere.
                   return k.renewal(k.dsig, k.reissued(k.nrep, {.issuer = "other-ca"}));
               },
               "req_nrep", notFromHolderCa},
    // Named holders' CAs replace the issuing CA.
    BadRequest{"IssuerNotAHolderCa", [](const Kit& k) { return k.renewal(); }, "req_dsig", notFromHolderCa,
               {"other-ca"}},
    BadRequest{"NonRepudiationCertificateAsSignature", [](const Kit& k) { return k.renewal(k.nrep, k.nrep); },
               "req_dsig", "the certificate to renew lacks the digitalSignature key usage of its slot"},
    BadRequest{"SignatureCertificateAsNonRepudiation", [](const Kit& k) { return k.renewal(k.dsig, k.dsig); },
               "req_nrep", "the certificate to renew lacks the nonRepudiation key usage of its slot"},
    // A certificate to renew without its request: the client sends both empty, or both set.
    BadRequest{"CertificateWithoutItsRequest", [](const Kit& k) {
                   Properties p = k.renewal();
                   replace(p, "req_nrep", "");
                   return p;
               },
               "req_nrep", "empty, but cert_nrep holds a certificate to renew"},
    BadRequest{"AbsentAlgorithmParameters", [](const Kit& k) {
                   Properties p = k.renewal();
                   // The NULL parameters are the two bytes 0500 at the end of the identifier.
                   // Without them its length byte is 0b and not 0d, which is the difference
                   // between the two hex strings in the reason.
                   replace(p, "req_dsig", k.request(k.dsig, {.nullParameters = false}));
                   return p;
               },
               "req_dsig", "the request's signature algorithm is 300b06092a864886f70d010105, not "
                           "sha1WithRSAEncryption with NULL parameters (300d06092a864886f70d0101050500)"},
    BadRequest{"Version0", [](const Kit& k) {
                   Properties p = k.renewal();
                   replace(p, "req_nrep", k.request(k.nrep, {.version = 0}));
                   return p;
               },
               "req_nrep", "the request's version is 0, not 1"},
    BadRequest{"BadSignature", [](const Kit& k) {
                   Properties p = k.renewal();
                   replace(p, "req_dsig", k.request(k.dsig, {.spoilSignature = true}));
                   return p;
               },
               "req_dsig", "the request's signature does not verify"},
    BadRequest{"WrongSoapAction", [](const Kit& k) { return k.renewal(); }, "",
               "the SOAP action is \"http://ca.traven.example/cserver-20060729/enrollCertificate\", not \""
                   + renewAction + "\"",
               {}, "http://ca.traven.example/cserver-20060729/enrollCertificate"},
    BadRequest{"PropertiesOutOfOrder", [](const Kit& k) {
                   Properties p = k.renewal();
                   // Only the first two properties change places; their contents stay good, so the
                   // order alone has to lead to the refusal.
                   std::swap(p[0], p[1]);
                   return p;
               },
               "", "the properties are req_dsig req_nrep email cert_dsig cert_nrep, "
                   "not req_nrep req_dsig email cert_dsig cert_nrep in this order"},
    BadRequest{"PropertyMissing", [](const Kit& k) {
                   Properties p = k.renewal();
                   // Index 2 is the email, which may be empty but not left out.
                   p.erase(p.begin() + 2);
                   return p;
               },
               "", "the properties are req_nrep req_dsig cert_dsig cert_nrep, "
                   "not req_nrep req_dsig email cert_dsig cert_nrep in this order"}),
    [](const auto& info) { return std::string(info.param.name); });

// Holders' CAs named twice, a holder certificate from each, one of them with a subject that
// DER re-encoding would change: both are renewed, each with its subject's very bytes.
TEST_F(StrictCaTest, IssuesAGoodRequest)
{
    // One RDN with two values, not in DER's SET OF order.
    const Bytes unsortedName = {0x30, 0x27, 0x31, 0x25,
        0x30, 0x13, 0x06, 0x03, 0x55, 0x04, 0x0a, 0x0c, 0x0c, 'T', 'e', 's', 't', ' ', 'C', 'o', 'm', 'p', 'a', 'n', 'y',
        0x30, 0x0e, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x07, 'A', 'n', 'a', ' ', 'A', 'n', 'a'};
    const unsigned char* p = unsortedName.data();
    NamePtr subject(d2i_X509_NAME(nullptr, &p, static_cast<long>(unsortedName.size())));
    ASSERT_TRUE(subject);
    // OpenSSL keeps the bytes a name was read from until the name is changed. Adding an entry and
    // deleting it again leaves the same content but forces a new encoding.
    NamePtr reencoded(X509_NAME_dup(subject.get()));
    X509_NAME_add_entry_by_txt(reencoded.get(), "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("BA"), -1, -1, 0);
    X509_NAME_ENTRY_free(X509_NAME_delete_entry(reencoded.get(), X509_NAME_entry_count(reencoded.get()) - 1));
    // If re-encoding gave the same bytes, the subject comparison below could not tell a service
    // that copies the name from one that rebuilds it.
    ASSERT_NE(nameDer(reencoded.get()), unsortedName) << "the fixture must be non-canonical";

    const Holder dsig = kit->reissued(kit->dsig, {.subject = subject.get()});
    const Holder nrep = kit->reissued(kit->nrep, {.issuer = "other-ca"});
    // Makes sure that issuing the fixture's certificate kept the name's bytes, so a later mismatch
    // comes from the renewal.
    ASSERT_EQ(nameDer(X509_get_subject_name(dsig.cert.get())), unsortedName);

    TestCa ca;
    // Named CAs take the place of the default, so "ca" has to be listed as well: it issued the
    // dsig certificate, and "other-ca" the nrep one.
    ASSERT_NO_FATAL_FAILURE(startCa(ca, {"ca", "other-ca"}));
    Properties answer;
    ASSERT_EQ(call(ca, kit->renewal(dsig, nrep), answer), SOAP_OK);
    ASSERT_EQ(valueOf(answer, "status"), "0") << valueOf(answer, "message");

    const Holder issuer = kit->load("ca");
    // The pairs hold pointers because a braced list copies its elements, and a Holder owns its
    // certificate and key.
    for (const auto& [kind, old] : {std::pair{"dsig", &dsig}, std::pair{"nrep", &nrep}}) {
        SCOPED_TRACE(kind);
        std::string text = valueOf(answer, kind);
        // certificateFrom does not take line breaks inside the text, so they are removed here.
        text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
        const X509Ptr renewed = certificateFrom(text);
        ASSERT_TRUE(renewed);
        EXPECT_EQ(nameDer(X509_get_subject_name(renewed.get())), nameDer(X509_get_subject_name(old->cert.get())));
        EXPECT_EQ(X509_get_key_usage(renewed.get()), X509_get_key_usage(old->cert.get()));
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(renewed.get()), old->key.get()), 1);
        // Both renewed certificates have to carry the signature of "ca", including nrep, whose old
        // certificate came from "other-ca".
        EXPECT_EQ(X509_verify(renewed.get(), X509_get0_pubkey(issuer.cert.get())), 1);
    }
    const std::string log = ca.logged(1, "txt");
    EXPECT_NE(log.find("issued req_dsig"), std::string::npos) << log;
    EXPECT_NE(log.find("issued req_nrep"), std::string::npos) << log;
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
}

// The client sees a failed call; the service read the whole request first.
TEST_F(StrictCaTest, CloseModeEndsTheCallWithoutAnAnswer)
{
    TestCa ca;
    ASSERT_NO_FATAL_FAILURE(startCa(ca, {}, "close"));
    Properties answer;
    // SOAP_EOF means that the connection ended before an answer arrived, unlike a refusal, which
    // returns SOAP_OK with a status.
    EXPECT_EQ(call(ca, kit->renewal(), answer), SOAP_EOF);
    EXPECT_TRUE(answer.empty());
    const std::string log = ca.logged(1, "txt");
    // cert_nrep is the last of the five properties, so finding it in the log shows that the
    // service had read the request to its end before closing.
    EXPECT_NE(log.find("property: cert_nrep = "), std::string::npos) << log;
    EXPECT_NE(log.find("closed without an answer\n"), std::string::npos) << log;
}

} // namespace
