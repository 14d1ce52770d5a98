// The chain over RELP with TLS (kxlog-forward-tls.conf and
// kxlog-central-relp-tls.conf): both sides show certificates of the fleet's
// CA and check the other's name; an endpoint with a certificate of another
// CA gets nothing in.
#include "FleetWorld.h"

namespace fleet {
namespace {

// Gives each test its own small PKI: two CAs, a certificate for each side signed by the first, and
// one signed by the second. MakeTlsPair then writes a chosen endpoint certificate into the rsyslog
// pair before a test calls StartChain.
class TlsTest : public FleetWorld {
protected:
    // The base may skip or fail the test, which ends its own SetUp but not this one, hence the
    // check before going on. The CAs come before the certificates because signing reads the CA's
    // .pem and .key.
    void SetUp() override {
        FleetWorld::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_tls = m_root / "tls";
        fs::create_directories(m_tls);
        ASSERT_TRUE(MakeCa("ca"));
        ASSERT_TRUE(MakeCa("rogue-ca"));
        ASSERT_TRUE(MakeCert("central", "central.fleet.test", "ca"));
        ASSERT_TRUE(MakeCert("endpoint", "endpoint.fleet.test", "ca"));
        // Bears the same DNS name as the real endpoint, so a refusal comes from the issuer and not
        // from the name.
        ASSERT_TRUE(MakeCert("rogue", "endpoint.fleet.test", "rogue-ca"));
    }

    // Starts the program without a shell, so arguments need no quoting, and waits for it; anything
    // but exit code 0 counts as failure.
    bool Openssl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child c(argv, m_tls / "openssl.out");
        return ExitedWith(c.Wait(), 0);
    }
    // Self-signed; -nodes leaves the key unencrypted, so that no passphrase is asked for.
    bool MakeCa(const std::string& name) {
        const std::string base = (m_tls / name).string();
        return Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                        base + ".key", "-out", base + ".pem", "-days", "2", "-subj", "/CN=" + name});
    }
    // The DNS name goes in through an extension file at the signing step, since "x509 -req" does
    // not take it from the request's subject. If the request fails, the && keeps the signing from
    // running.
    bool MakeCert(const std::string& name, const std::string& dns, const std::string& ca) {
        const std::string base = (m_tls / name).string(), caBase = (m_tls / ca).string();
        WriteFile(base + ".ext", "subjectAltName=DNS:" + dns + "\n");
        return Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                        base + ".key", "-out", base + ".csr", "-subj", "/CN=" + dns}) &&
               Openssl({"x509", "-req", "-in", base + ".csr", "-CA", caBase + ".pem", "-CAkey", caBase + ".key",
                        "-CAcreateserial", "-out", base + ".pem", "-days", "2", "-extfile", base + ".ext"});
    }

    // The shipped TLS files with this test's port, names and PEM files; the
    // endpoint shows the certificate "cert" (endpoint or rogue).
    void MakeTlsPair(const std::string& cert) {
        const fs::path shipped = Shipped();
        const std::string tls = m_tls.string() + "/";
        NewCentral();
        m_central->Include("kxlog-central-relp-tls.conf",
                           Configure(shipped / "kxlog-central-relp-tls.conf",
                                     {{"port=\"2514\"", "port=\"" + Port() + "\""},
                                      {"/etc/wendrix/tls/", tls},
                                      {"[\"*.example.net\"]", "[\"*.fleet.test\"]"}}));
        NewEndpoint();
        m_endpoint->Include("kxlog-forward-tls.conf",
                            Configure(shipped / "kxlog-forward-tls.conf",
                                      {{"target=\"central.example.net\" port=\"2514\"",
                                        "target=\"127.0.0.1\" port=\"" + Port() + "\""},
                                       {"[\"central.example.net\"]", "[\"central.fleet.test\"]"},
                                       {"/etc/wendrix/tls/endpoint.", tls + cert + "."},
                                       {"/etc/wendrix/tls/", tls}}));
    }

    fs::path m_tls;
};

TEST_F(TlsTest, LinesArriveOverTls) {
    WriteConfig("FileSize=16384\nLogLevel=5\n");
    MakeTlsPair("endpoint");
    StartChain();
    auto writers = StartWriters(2, 300);
    WaitWriters(writers);
    const Tally t = WaitForAll(2, 300);
    EXPECT_EQ(t.missing, 0u) << "first missing: " << t.firstMissing;
    EXPECT_EQ(t.duplicates, 0u);
    // Lines could also arrive after a refused first attempt, so the central output is searched as
    // well.
    EXPECT_EQ(m_central->Output().find("authentication error"), std::string::npos) << m_central->Output();
}

TEST_F(TlsTest, AnEndpointOfAnotherCaGetsNothingIn) {
    WriteConfig("FileSize=16384\nLogLevel=5\n");
    MakeTlsPair("rogue");
    StartChain();
    auto writers = StartWriters(1, 50);
    WaitWriters(writers);
    // The central rsyslog refuses the endpoint's certificate, again and
    // again while the endpoint retries; the lines stay queued there.
    EXPECT_TRUE(WaitFor([&] { return m_central->Output().find("certificate verify failed") != std::string::npos; }))
        << m_central->Output();
    // Looked at after the refusal has been seen; an empty result before that could just mean that
    // no connection had been tried yet.
    EXPECT_EQ(Central().size(), 0u);
}

}  // namespace
}  // namespace fleet
