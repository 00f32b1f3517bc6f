// Files saved and read whole: what ends up where, links planted beside the target or at it,
// devices and pipes, a disk that fills half-way, and names outside ASCII.
#include "files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using korvel::client::readWhole;
using korvel::client::SaveBatch;
using korvel::client::saveWhole;

namespace {

QByteArray contentsOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

void put(const QString& path, const QByteArray& contents) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

QStringList entries(const QTemporaryDir& dir) {
    return QDir(dir.path())
        .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                   QDir::Name);
}

std::string path(const QTemporaryDir& dir, const QString& name) {
    return dir.filePath(name).toStdString();
}

} // namespace

class TstSaveFile : public QObject {
    Q_OBJECT
private slots:
    void newAndReplacedFiles();
    void linksPlantedBesideAreNeverFollowed();
    void linkAtTheNameIsRefused();
    void devicesAndPipesWrittenStraightInto();
    void failedWriteKeepsTheOldFile();
    void refusals_data();
    void refusals();
    void savesAtOnceIntoOneFolder();
    void batchSavesEachOnItsOwn();
    void batchNeverCommittedLeavesNothing();
    void reading();
};

void TstSaveFile::newAndReplacedFiles() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A name outside ASCII, as a technician's folder may well have.
    const QString name = QString::fromUtf8("Zażółć gęślą.json");
    QCOMPARE(saveWhole(path(dir, name), "first\n"), std::string());
    QCOMPARE(contentsOf(dir.filePath(name)), QByteArray("first\n"));
    QCOMPARE(entries(dir), QStringList{name});

    // Replaced whole, shorter than before, and private as the owner had made it.
    QVERIFY(::chmod(QFile::encodeName(dir.filePath(name)).constData(), 0600) == 0);
    QCOMPARE(saveWhole(path(dir, name), "2\n"), std::string());
    QCOMPARE(contentsOf(dir.filePath(name)), QByteArray("2\n"));
    QCOMPARE(entries(dir), QStringList{name});
    struct stat info {};
    QVERIFY(::stat(QFile::encodeName(dir.filePath(name)).constData(), &info) == 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));

    // A name as long as the system allows still leaves room for the temporary file's.
    const QString longest(255, 'n');
    QCOMPARE(saveWhole(path(dir, longest), "long\n"), std::string());
    QCOMPARE(contentsOf(dir.filePath(longest)), QByteArray("long\n"));
    QVERIFY(QFile::remove(dir.filePath(longest)));

    // Relative names are beside the working directory's files.
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    const std::string saved = saveWhole("relative.json", "3\n");
    QDir::setCurrent(before);
    QCOMPARE(saved, std::string());
    QCOMPARE(contentsOf(dir.filePath("relative.json")), QByteArray("3\n"));
}

// Someone who can write to the folder plants links where an older version put its temporary
// file, pointing at a file of the user's. The save goes through and the user's file is intact.
void TstSaveFile::linksPlantedBesideAreNeverFollowed() {
    QTemporaryDir dir;
    QTemporaryDir elsewhere;
    QVERIFY(dir.isValid() && elsewhere.isValid());
    const QString victim = elsewhere.filePath("victim.txt");
    put(victim, "keep me\n");
    for (const char* planted :
         {"backup.json.partial", ".backup.json.partial", "backup.json.tmp", "backup.json~"})
        QVERIFY(QFile::link(victim, dir.filePath(planted)));
    QCOMPARE(saveWhole(path(dir, "backup.json"), "saved\n"), std::string());
    QCOMPARE(contentsOf(dir.filePath("backup.json")), QByteArray("saved\n"));
    QCOMPARE(contentsOf(victim), QByteArray("keep me\n"));
    QVERIFY(QFileInfo(dir.filePath("backup.json.partial")).isSymLink());
    QCOMPARE(entries(dir).size(), 5);
}

// A backup names the file it replaces; a link there is refused, whether it points at a file
// or at nothing, and neither the link nor what it points to changes.
void TstSaveFile::linkAtTheNameIsRefused() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath("real.json");
    put(target, "old\n");
    QVERIFY(QFile::link(target, dir.filePath("link.json")));
    const std::string toFile = saveWhole(path(dir, "link.json"), "new\n");
    QVERIFY2(toFile.find("is a symbolic link to '" + target.toStdString() +
                         "'; name the file itself") != std::string::npos,
             toFile.c_str());
    QCOMPARE(contentsOf(target), QByteArray("old\n"));
    QVERIFY(QFileInfo(dir.filePath("link.json")).isSymLink());

    QVERIFY(QFile::link(dir.filePath("nowhere.json"), dir.filePath("dangling.json")));
    const std::string toNothing = saveWhole(path(dir, "dangling.json"), "new\n");
    QVERIFY2(toNothing.find("symbolic link to nothing") != std::string::npos, toNothing.c_str());
    QVERIFY(!QFileInfo::exists(dir.filePath("nowhere.json")));
    QCOMPARE(entries(dir), (QStringList{"dangling.json", "link.json", "real.json"}));
}

void TstSaveFile::devicesAndPipesWrittenStraightInto() {
    QCOMPARE(saveWhole("/dev/null", "gone\n"), std::string());
    // A device that is always full says so, and stays the device it was.
    const std::string full = saveWhole("/dev/full", "gone\n");
    QVERIFY2(full.find("No space left on device") != std::string::npos, full.c_str());
    QVERIFY(QFileInfo("/dev/full").exists());

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string fifo = path(dir, "pipe");
    QVERIFY(::mkfifo(fifo.c_str(), 0600) == 0);
    const std::string contents(200000, 'x'); // more than a pipe holds at once
    std::string read;
    std::thread reader([&] {
        QFile pipe(QString::fromStdString(fifo));
        if (pipe.open(QIODevice::ReadOnly))
            read = pipe.readAll().toStdString();
    });
    const std::string written = saveWhole(fifo, contents);
    reader.join();
    QCOMPARE(written, std::string());
    QCOMPARE(read.size(), contents.size());
    struct stat info {};
    QVERIFY(::lstat(fifo.c_str(), &info) == 0 && S_ISFIFO(info.st_mode));
    QCOMPARE(entries(dir), QStringList{"pipe"});
}

// The disk fills half-way through the new contents (a file size limit plays the full disk): the
// old file stays whole and nothing is left beside it.
void TstSaveFile::failedWriteKeepsTheOldFile() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath("backup.json");
    put(target, "the old backup\n");
    rlimit before{};
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &before) == 0);
    const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 4096;
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
    const std::string why = saveWhole(target.toStdString(), std::string(100000, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousSignal);
    QVERIFY2(why.find("too large") != std::string::npos, why.c_str());
    QCOMPARE(contentsOf(target), QByteArray("the old backup\n"));
    QCOMPARE(entries(dir), QStringList{"backup.json"});
}

void TstSaveFile::refusals_data() {
    QTest::addColumn<QString>("name"); // inside a fresh folder holding "folder/" and "file"
    QTest::addColumn<QString>("error");
    // clang-format off
    QTest::newRow("a directory") << "folder" << "it is a directory";
    QTest::newRow("a name ending in /") << "folder/" << "it names a directory";
    QTest::newRow("missing folder") << "nowhere/backup.json" << "No such file or directory";
    QTest::newRow("a file as folder") << "file/backup.json" << "Not a directory";
    // clang-format on
}

void TstSaveFile::refusals() {
    QFETCH(QString, name);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    put(dir.filePath("file"), "untouched\n");
    const std::string why = saveWhole(path(dir, name), "new\n");
    QVERIFY2(QString::fromStdString(why).contains(error), why.c_str());
    QCOMPARE(entries(dir), (QStringList{"file", "folder"}));
    QVERIFY(QDir(dir.filePath("folder")).isEmpty());
    QCOMPARE(contentsOf(dir.filePath("file")), QByteArray("untouched\n"));
}

// A fleet's backups are saved side by side; each save's temporary file is its own.
void TstSaveFile::savesAtOnceIntoOneFolder() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    constexpr int kSavers = 8;
    std::vector<std::string> results(kSavers);
    std::vector<std::thread> savers;
    for (int k = 0; k < kSavers; ++k)
        savers.emplace_back([&, k] {
            for (int round = 0; round < 20 && results[k].empty(); ++round)
                results[k] = saveWhole(path(dir, "same.json"), std::string(5000, char('a' + k)));
        });
    for (std::thread& saver : savers)
        saver.join();
    for (const std::string& result : results)
        QCOMPARE(result, std::string());
    const QByteArray last = contentsOf(dir.filePath("same.json"));
    QCOMPARE(last.size(), 5000);
    QCOMPARE(last.count(last.front()), 5000);
    QCOMPARE(entries(dir), QStringList{"same.json"});
}

// Files saved together (enough of them to be synced together) each end their own way, and a
// pipe among them is written only once the files are in place.
void TstSaveFile::batchSavesEachOnItsOwn() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    put(dir.filePath("old.json"), "the old backup\n");
    const std::string fifo = path(dir, "pipe");
    QVERIFY(::mkfifo(fifo.c_str(), 0600) == 0);
    QStringList good;
    for (int k = 0; k < 12; ++k)
        good << QString::fromUtf8("moduł %1.json").arg(k);
    good << "old.json";

    bool filesInPlaceBeforePipe = false;
    std::string piped;
    std::thread reader([&] {
        QFile pipe(QString::fromStdString(fifo));
        if (!pipe.open(QIODevice::ReadOnly))
            return;
        piped = pipe.readAll().toStdString();
        filesInPlaceBeforePipe = std::all_of(good.begin(), good.end(), [&](const QString& name) {
            return contentsOf(dir.filePath(name)) == name.toUtf8();
        });
    });
    SaveBatch batch;
    batch.add(fifo, "piped\n");
    for (const QString& name : good)
        batch.add(path(dir, name), name.toStdString());
    batch.add(path(dir, "folder"), "refused\n");
    batch.add(path(dir, "nowhere/x.json"), "refused\n");
    const std::vector<std::string> why = batch.commit();
    reader.join();

    QCOMPARE(why.size(), std::size_t(good.size() + 3));
    QCOMPARE(why.front(), std::string());
    for (int k = 0; k < good.size(); ++k)
        QCOMPARE(why[std::size_t(k) + 1], std::string());
    QCOMPARE(why[why.size() - 2], std::string("it is a directory"));
    QVERIFY2(why.back().find("No such file or directory") != std::string::npos, why.back().c_str());
    QCOMPARE(piped, std::string("piped\n"));
    QVERIFY(filesInPlaceBeforePipe);
    QStringList expected = good;
    expected << "folder" << "pipe";
    expected.sort();
    QCOMPARE(entries(dir), expected);
    QVERIFY(QDir(dir.filePath("folder")).isEmpty());
}

void TstSaveFile::batchNeverCommittedLeavesNothing() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    put(dir.filePath("old.json"), "the old backup\n");
    {
        SaveBatch batch;
        for (int k = 0; k < 6; ++k)
            batch.add(path(dir, QString("m%1.json").arg(k)), "new\n");
        batch.add(path(dir, "old.json"), "new\n");
    }
    QCOMPARE(entries(dir), QStringList{"old.json"});
    QCOMPARE(contentsOf(dir.filePath("old.json")), QByteArray("the old backup\n"));
}

void TstSaveFile::reading() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = QString::fromUtf8("Hala żółta.txt");
    const std::string bytes("127.0.1.1\r\n\0\xff", 13);
    QCOMPARE(saveWhole(path(dir, name), bytes), std::string());
    QCOMPARE(readWhole(path(dir, name)), std::optional<std::string>(bytes));

    std::string why;
    QVERIFY(!readWhole(dir.path().toStdString(), &why));
    QCOMPARE(why, std::string("it is a directory"));
    QVERIFY(!readWhole(path(dir, "missing.txt"), &why));
    QCOMPARE(why, std::string("No such file or directory"));
}

QTEST_GUILESS_MAIN(TstSaveFile)
#include "tst_save_file.moc"
