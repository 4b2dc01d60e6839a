/*
 * Fetches the packed product ini and its signature into the temp folder, unpacks the ini and
 * checks its signature, retrying with fresh downloads when the check fails. makeSubtasksAndStart
 * builds the sub-tasks. On the first attempt, files already in the temp folder are reused; on
 * later attempts both are fetched again. onSigCheckDone either rebuilds the sub-tasks after
 * reset() or, once kMaxRetries retries are used up, ends the step as failed. forgetLocalList
 * deletes the three local files, so a later run has to download them.
 */
#include "inidownloadtaskspecification.h"

#include "checksigfunc.h"
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "makedownloadreplacelistfunc.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager* manager,
                                                           Configuration* config, QObject* parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_Manager(manager)
    , m_Config(config)
    , m_Attempts(0)
{
}

void IniDownloadTaskSpecification::execute()
{
    emit message(tr("Download / check product ini"));
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const QString iniName = MakeDownloadReplaceListFunc::productIniName(m_Config->m_ClientUpdate
                                                                        != 0);
    const QString packedName = iniName + QStringLiteral("._lzma2_");
    const QString sigName = iniName + QStringLiteral(".sig");
    const QString tempDir = m_Config->m_TempDir + QLatin1Char('/');
    const QString localPacked = tempDir + packedName;
    const QString localIni = tempDir + iniName;
    const QString localSig = tempDir + sigName;
    qDebug() << Q_FUNC_INFO << "makeSubtasksAndStart" << iniName << packedName;

    // The check's weight drops by 0.3333 for each download added. With the ini cached but no
    // signature it is 1.0 - 0.3333 = 0.6667; with both fetched it is 0.6667 - 0.3333 = 0.3334.
    qreal checkWeight = 1.0;
    // Only the first attempt trusts an ini already unpacked in the temp folder. Any retry
    // (m_Attempts at least 1) downloads and unpacks it again.
    if (m_Attempts >= 1 || !QFileInfo::exists(localIni)) {
        qDebug() << Q_FUNC_INFO << "Requesting" << packedName;
        auto* download = new DownloadTaskSpecification(m_Manager, packedName, m_Config->m_Version,
                                                       localPacked, -1, 0.3333, this);
        download->setMaximumSize(kMaxPackedIniSize);
        download->setAttemptDeadline(kAttemptDeadlinePolls);
        addSubTask(download);
        // The list is plain text: an executable-aware container is never a product list.
        addSubTask(new FileUnpackTaskSpecification_lzma2(nullptr, localPacked, localIni, this, 1.0,
                                                         kMaxIniSize, false));
        checkWeight = 0.6667;
    }
    if (m_Attempts >= 1 || !QFileInfo::exists(localSig)) {
        qDebug() << Q_FUNC_INFO << "Requesting" << sigName;
        auto* download = new DownloadTaskSpecification(m_Manager, sigName, m_Config->m_Version,
                                                       localSig, -1, 0.3333, this);
        download->setMaximumSize(CheckSigFunc::kMaxSignatureSize);
        download->setAttemptDeadline(kAttemptDeadlinePolls);
        addSubTask(download);
        checkWeight -= 0.3333;
    }
    // Added after any downloads and the unpack, so it checks the ini those sub-tasks produced.
    auto* check = new CheckSignatureTaskSpecification(localIni, QString(), false, this,
                                                      checkWeight);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &IniDownloadTaskSpecification::onSigCheckDone);
    addSubTask(check);

    m_State = STATE_RUNNING;
    startSubTasks();
}

void IniDownloadTaskSpecification::forgetLocalList(const Configuration* config)
{
    // Builds the same temp-folder name as makeSubtasksAndStart so the same files are removed. A
    // file that is already missing just stays missing.
    const QString local = config->m_TempDir + QLatin1Char('/')
                        + MakeDownloadReplaceListFunc::productIniName(config->m_ClientUpdate != 0);
    for (const QString& suffix : {QString(), QStringLiteral("._lzma2_"), QStringLiteral(".sig")})
        QFile::remove(local + suffix);
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass,
                                                  CheckSignatureTaskSpecification* /*task*/)
{
    if (pass)
        return;
    // old is the number of failed checks before this one. Retries go on while old is below
    // kMaxRetries, so failure number kMaxRetries + 1 aborts.
    const int old = m_Attempts++;
    if (old < kMaxRetries) {
        qDebug() << Q_FUNC_INFO << "Failed to verify product ini, retrying";
        emit message(tr("Could not verify the product ini file. Retrying"));
        reset();
        // reset() zeroed the count. Restoring it makes the rebuilt sub-tasks fetch both files anew
        // and lets the limit be reached. For example, on the first failure old is 0 and the count
        // is put back to 1.
        m_Attempts = old + 1;
        makeSubtasksAndStart();
        return;
    }
    qDebug() << Q_FUNC_INFO << "Failed to verify product ini, aborting";
    emit message(tr("Could not verify the product ini file. Aborting"));
    // The check task still finishes after this; it must not turn the step into a success.
    m_Failed = true;
    m_DoneReported = true;
    fail();
}

void IniDownloadTaskSpecification::reset()
{
    // The count goes back to zero, so a fresh run starts by reusing cached files again.
    dropSubTasks();
    m_Attempts = 0;
    ComposedTaskSpecification::reset();
}
