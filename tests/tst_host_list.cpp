// How a host list (korvelctl's -H/--host, korvel-sim's --hosts) turns into the modules a run
// talks to.
#include "hosts.h"
#include "files.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fstream>

using namespace korvel;
using client::parseHostFile;
using client::Target;

namespace {

using Targets = Expected<std::vector<Target>>;

// Most cases parse under these rules: an entry that names no port gets 502, and a host file is
// read from disk through client::readWhole. withoutPortsOrFiles builds its own stricter set
// instead.
client::HostRules rules(int defaultPort = 502) {
    client::HostRules given;
    given.defaultPort = defaultPort;
    given.readFile = [](const std::string& name, std::string* why) {
        return client::readWhole(name, why);
    };
    return given;
}

Targets parseHostList(std::string_view hosts) {
    return client::parseHostList(hosts, rules());
}

// For a message: the failure's text, or nothing when the list parsed.
const char* why(const Targets& list) {
    // The text belongs to the list, so the pointer must not outlive it. A parsed list has no error
    // to ask for, hence the empty string: QVERIFY2 may evaluate its message even when the check
    // passes.
    return list ? "" : list.error().text.c_str();
}

// Dereferences the list unchecked, so callers first verify that it parsed; a failed QVERIFY leaves
// the test before reaching this.
QStringList render(const Targets& list) {
    QStringList out;
    for (const Target& target : *list)
        out << QString::fromStdString(target.host) + ':' + QString::number(target.port);
    return out;
}

} // namespace

// Qt Test runs forms and refused once for each row of the matching _data slot; the other slots
// hold cases that need their own setup or rules.
class TstHostList : public QObject {
    Q_OBJECT
private slots:
    void forms_data();
    void forms();
    void blocksSkipNetworkAndBroadcast();
    void refused_data();
    void refused();
    void hostFile();
    void withoutPortsOrFiles();
};

void TstHostList::forms_data() {
    QTest::addColumn<QString>("hosts");
    QTest::addColumn<QStringList>("targets");
    // clang-format off
    QTest::newRow("one address") << "127.0.0.1" << QStringList{"127.0.0.1:502"};
    QTest::newRow("name") << "localhost" << QStringList{"localhost:502"};
    QTest::newRow("own port") << "127.0.0.1:5020" << QStringList{"127.0.0.1:5020"};
    QTest::newRow("comma list, blanks") << "127.0.1.1, 127.0.1.2:7 ,localhost" << QStringList{"127.0.1.1:502", "127.0.1.2:7", "localhost:502"};
    // Both ends belong to a range, and it counts across the octet boundary. Unlike a block, it
    // keeps .255 and .0.
    QTest::newRow("range") << "127.0.1.254-127.0.2.1" << QStringList{"127.0.1.254:502", "127.0.1.255:502", "127.0.2.0:502", "127.0.2.1:502"};
    QTest::newRow("range of one, port") << "127.0.1.9-127.0.1.9:5020" << QStringList{"127.0.1.9:5020"};
    // The /30 covers .4 to .7; the first and last are the network and broadcast addresses, which
    // leaves .5 and .6.
    QTest::newRow("/30") << "127.0.1.4/30" << QStringList{"127.0.1.5:502", "127.0.1.6:502"};
    // A /31 has only two addresses, so dropping network and broadcast would leave nothing.
    QTest::newRow("/31 keeps both") << "127.0.1.6/31" << QStringList{"127.0.1.6:502", "127.0.1.7:502"};
    QTest::newRow("/32") << "127.0.1.7/32:9" << QStringList{"127.0.1.7:9"};
    // Duplicates are found after zeros are stripped and the default port is filled in, so these
    // three spellings make one target.
    QTest::newRow("one spelling of an address") << "127.0.1.1,127.0.1.01:502,127.000.001.001" << QStringList{"127.0.1.1:502"};
    QTest::newRow("leading zeros are decimal") << "127.0.0.010,127.0.1.010-127.0.1.011" << QStringList{"127.0.0.10:502", "127.0.1.10:502", "127.0.1.11:502"};
    // A duplicate is the same host and port. The range yields .1, .2 and .3, but .2:502 is already
    // listed first and keeps that place; .2:9 differs by port and stays.
    QTest::newRow("duplicates dropped, order kept") << "127.0.1.2,127.0.1.1-127.0.1.3,127.0.1.2:9" << QStringList{"127.0.1.2:502", "127.0.1.1:502", "127.0.1.3:502", "127.0.1.2:9"};
    // clang-format on
}

void TstHostList::forms() {
    QFETCH(QString, hosts);
    QFETCH(QStringList, targets);
    const Targets list = parseHostList(hosts.toStdString());
    QVERIFY2(list, why(list));
    QCOMPARE(render(list), targets);
}

void TstHostList::blocksSkipNetworkAndBroadcast() {
    const Targets list = parseHostList("127.0.1.0/24");
    QVERIFY(list);
    // 256 addresses less the network and broadcast ones.
    QCOMPARE(list->size(), std::size_t{254});
    QCOMPARE(list->front().host, std::string("127.0.1.1"));
    QCOMPARE(list->back().host, std::string("127.0.1.254"));
}

void TstHostList::refused_data() {
    QTest::addColumn<QString>("hosts");
    // Matched as a part of the message, so a row may give only the fragment that tells its failure
    // from others.
    QTest::addColumn<QString>("error");
    // clang-format off
    QTest::newRow("nothing") << "  " << "no module given";
    QTest::newRow("empty entry") << "127.0.0.1,,127.0.0.2" << "an empty entry";
    QTest::newRow("port 0") << "127.0.0.1:0" << "not a port number 1..65535 in '127.0.0.1:0'";
    QTest::newRow("port too big") << "127.0.0.1:65536" << "not a port number";
    QTest::newRow("port not a number") << "127.0.0.1:abc" << "not a port number";
    QTest::newRow("bad block") << "127.0.1.0/33" << "not an IPv4 block";
    QTest::newRow("bad block address") << "127.0.1/24" << "not an IPv4 block";
    QTest::newRow("host bits set") << "127.0.6.0/22" << "the block '127.0.6.0/22' has host bits set: the /22 holding 127.0.6.0 is 127.0.4.0/22";
    QTest::newRow("host bits set, /31") << "127.0.1.7/31:9" << "the /31 holding 127.0.1.7 is 127.0.1.6/31";
    QTest::newRow("octet past 255") << "127.0.3.256" << "not an IPv4 address of four decimal numbers 0..255: '127.0.3.256'";
    QTest::newRow("octet past 255, port") << "127.0.3.256:502" << "not an IPv4 address";
    QTest::newRow("short form") << "127.1" << "not an IPv4 address";
    QTest::newRow("hex form") << "0x7f.0.0.1" << "not an IPv4 address";
    QTest::newRow("one number") << "2130706433" << "not an IPv4 address";
    QTest::newRow("trailing dot") << "127.0.0.1." << "not an IPv4 address";
    QTest::newRow("range past 255") << "127.0.3.1-127.0.3.256" << "not an IPv4 address";
    QTest::newRow("block past 255") << "127.0.3.256/24" << "not an IPv4 block";
    QTest::newRow("backwards range") << "127.0.1.9-127.0.1.1" << "ends before it starts";
    // A /8 spans 2^24 addresses, far past the limit of 65536.
    QTest::newRow("too many") << "127.0.0.0/8" << "more than 65536 modules";
    QTest::newRow("odd characters") << "hall;rm" << "not a host name or IPv4 address: 'hall;rm'";
    QTest::newRow("underscore") << "korvel_2.hall" << "not a host name or IPv4 address";
    QTest::newRow("numeric last label") << "korvel.7" << "not a host name or IPv4 address";
    // Each starts as a dotted quad: a mistyped address, never a name to look up.
    QTest::newRow("letter after an address") << "127.0.0.1x" << "not an IPv4 address of four decimal numbers 0..255: '127.0.0.1x'";
    QTest::newRow("dash after an address") << "127.0.0.1-" << "not an IPv4 address of four decimal numbers 0..255: '127.0.0.1-'";
    QTest::newRow("half a range") << "127.0.0.1-127.0.0" << "not an IPv4 address";
    QTest::newRow("missing file") << "@/nonexistent/hosts.txt" << "cannot read the host file '/nonexistent/hosts.txt': No such file or directory";
    QTest::newRow("directory as file") << "@/" << "cannot read the host file '/': it is a directory";
    // Reading succeeds but yields no entries, which is reported differently from a blank host
    // argument.
    QTest::newRow("empty file") << "@/dev/null" << "the host list names no module";
    // clang-format on
}

void TstHostList::refused() {
    QFETCH(QString, hosts);
    QFETCH(QString, error);
    const Targets list = parseHostList(hosts.toStdString());
    // Must come before error() is read, which only a failed list has.
    QVERIFY(!list);
    QVERIFY2(QString::fromStdString(list.error().text).contains(error), why(list));
}

void TstHostList::hostFile() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path = dir.filePath("hall.txt").toStdString();
    // Written by an editor that starts UTF-8 files with a byte-order mark.
    std::ofstream(path)
        << "\xEF\xBB\xBF"
           "127.0.1.1\n# hall 2\n\n  127.0.1.2:5020   # by the door\r\n127.0.1.8/30\n";
    // The unnamed stream above is destroyed at the end of its statement, so the file is flushed
    // and closed before it is read here. Its entries follow the address given before it, and the
    // /30 adds .9 and .10.
    const Targets list = parseHostList("127.0.0.1,@" + path);
    QVERIFY2(list, why(list));
    QCOMPARE(render(list), (QStringList{"127.0.0.1:502", "127.0.1.1:502", "127.0.1.2:5020",
                                        "127.0.1.9:502", "127.0.1.10:502"}));

    const Targets bad = parseHostFile("127.0.1.1\n\n127.0.1.2:x\n", "hall.txt", rules());
    QVERIFY(!bad);
    QCOMPARE(bad.error().text,
             std::string("hall.txt:3: not a port number 1..65535 in '127.0.1.2:x'"));
    // A host file may not name another one, even under rules that can read files.
    QVERIFY(!parseHostFile("@other.txt\n", "hall.txt", rules()));
    // A mark anywhere but at the start is no blank.
    QVERIFY(!parseHostFile("127.0.1.1\n\xEF\xBB\xBF"
                           "127.0.1.2\n",
                           "hall.txt", rules()));
}

// The simulator's reading: no ports of their own, no files.
void TstHostList::withoutPortsOrFiles() {
    client::HostRules strict;
    // No real port is supplied, so each target comes out with port 0.
    strict.defaultPort = 0;
    strict.ownPorts = false;
    const Targets plain = client::parseHostList("127.0.1.1-127.0.1.2", strict);
    QVERIFY(plain);
    QCOMPARE(render(plain), (QStringList{"127.0.1.1:0", "127.0.1.2:0"}));
    // The same port is accepted under rules(); ownPorts being false is what refuses it here.
    QVERIFY(!client::parseHostList("127.0.1.1:502", strict));
    QVERIFY(!client::parseHostList("@/dev/null", strict));
}

// No application object is created: these tests only parse text and read files, and need no event
// loop.
QTEST_APPLESS_MAIN(TstHostList)
#include "tst_host_list.moc"
