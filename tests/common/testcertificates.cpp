/*
 * Makes the test certificates by running the openssl command in the object's temporary folder,
 * then reads the PEM files it wrote back into Qt objects. The constructor runs the steps in order
 * and stops at the first failure: the authority's ca.key and ca.pem must exist before makeSigned
 * can sign with them. Every file name is relative to that folder, which run sets as the working
 * directory.
 */
#include "testcertificates.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>

namespace {

// Shared by every req call: a fresh P-256 key and, through -nodes, a key file written without a
// passphrase, so QSslKey can load it without one.
const QStringList kNewKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};

// Empty when the file cannot be opened; the empty data then gives a null certificate or key, which
// the constructor's last check catches.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TestCertificates::TestCertificates()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    // The server certificate and the self-signed one both name the address and the host name, so a
    // client connecting to either passes the name check; wrongname gets only other.invalid.
    const QString alt = QStringLiteral("IP:127.0.0.1,DNS:localhost");
    // The authority gets CA:TRUE and keyCertSign, so certificates it signs verify against it;
    // -days 2 keeps every certificate valid for the length of a test run.
    m_valid = run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + kNewKey
                  + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                QStringLiteral("-subj"), QStringLiteral("/CN=Updater Test CA"),
                                QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")})
           && makeSigned(QStringLiteral("server"), alt, &m_server)
           && makeSigned(QStringLiteral("wrongname"), QStringLiteral("DNS:other.invalid"), &m_wrongName)
           && run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + kNewKey
                  + QStringList{QStringLiteral("-keyout"), QStringLiteral("untrusted.key"), QStringLiteral("-out"),
                                QStringLiteral("untrusted.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                                QStringLiteral("subjectAltName=") + alt});
    if (!m_valid)
        return;
    // m_server and m_wrongName were already loaded inside makeSigned; the authority and the
    // self-signed identity are read only now, after every command has succeeded.
    m_authority = QSslCertificate(readAll(authorityFile()), QSsl::Pem);
    m_untrusted = load(QStringLiteral("untrusted"));
    // Loading does not go through run, so the parsed objects are checked here; a null key covers
    // both an unreadable file and one that QSslKey cannot parse.
    m_valid = !m_authority.isNull() && !m_server.key.isNull() && !m_wrongName.key.isNull() && !m_untrusted.key.isNull();
    if (!m_valid)
        m_error = QStringLiteral("the certificates made do not load");
}

QString TestCertificates::authorityFile() const
{
    return m_dir.filePath(QStringLiteral("ca.pem"));
}

// Changes the process-wide default, so it only reaches configurations taken from the default after
// this call.
void TestCertificates::trustInProcess() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(m_authority);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

bool TestCertificates::run(const QStringList &arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(m_dir.path());
    // Merging stderr into the output lets the error message carry openssl's own diagnostics.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // After 30 seconds the process is killed and waited for up to 5 more, so QProcess is not
    // destroyed while the process still runs.
    if (!openssl.waitForFinished(30000)) {
        openssl.kill();
        openssl.waitForFinished(5000);
        m_error = QStringLiteral("openssl did not finish: ") + openssl.errorString();
        return false;
    }
    if (openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1: %2").arg(arguments.join(' '), QString::fromLocal8Bit(openssl.readAll()));
        return false;
    }
    return true;
}

// Writes the extension file first, since the x509 step reads the certificate's extensions from it.
// The request gets a fresh key, then the authority signs it; -CAcreateserial creates the serial
// file on first use.
bool TestCertificates::makeSigned(const QString &name, const QString &altNames, Identity *identity)
{
    QFile extensions(m_dir.filePath(name + QStringLiteral(".ext")));
    if (!extensions.open(QIODevice::WriteOnly))
        return false;
    extensions.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" + altNames.toLatin1()
                     + "\n");
    extensions.close();
    if (!run(QStringList{QStringLiteral("req")} + kNewKey
             + QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"), QStringLiteral("-out"),
                           name + QStringLiteral(".csr"), QStringLiteral("-subj"), QStringLiteral("/CN=") + name})
        || !run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), name + QStringLiteral(".csr"),
                 QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                 QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"),
                 QStringLiteral("-extfile"), extensions.fileName(), QStringLiteral("-out"),
                 name + QStringLiteral(".pem")}))
        return false;
    *identity = load(name);
    return true;
}

// A missing or unparsable file gives a null certificate or key rather than an error; the caller
// checks for that.
TestCertificates::Identity TestCertificates::load(const QString &name)
{
    Identity identity;
    identity.certificate = QSslCertificate(readAll(m_dir.filePath(name + QStringLiteral(".pem"))), QSsl::Pem);
    identity.key = QSslKey(readAll(m_dir.filePath(name + QStringLiteral(".key"))), QSsl::Ec, QSsl::Pem);
    return identity;
}
