// The radio's command set: what it answers to each AT command oFono sends.
#include "Radio.h"

#include "AtCommand.h"

#include <algorithm>

namespace rv::modem {

namespace {

constexpr int kMaxCalls = 7; // GSM call ids 1..7

// A lone quote both starts and ends with '"', so the size test leaves it as it is. "GSM" in quotes
// becomes GSM, and a value without quotes passes through.
QByteArray unquoted(const QByteArray &value)
{
    return value.size() >= 2 && value.startsWith('"') && value.endsWith('"') ? value.mid(1, value.size() - 2) : value;
}

QByteArray text(const QString &s)
{
    return s.toLocal8Bit();
}

// EF-ICCID as the card stores it: the ICCID's digits in swapped nibbles, padded with F. The
// ICCID is the test network's and the IMSI's subscriber digits, so each SIM has its own.
QByteArray iccidFile(const QString &imsi)
{
    // Counts on a 15-digit IMSI: 7 + 10 + 3 characters make 20, an even count, so no digit is left
    // without a partner. The default IMSI gives 8900101000000000100F, which is returned as
    // 980001010000000001F0.
    const QByteArray digits = "8900101" + imsi.mid(5).toLatin1() + "00F";
    QByteArray file;
    for (qsizetype i = 0; i + 1 < digits.size(); i += 2)
        file += digits.at(i + 1) + QByteArray(1, digits.at(i));
    return file;
}

} // namespace

// Runs the commands of the line in order and stops at the first that fails. The answer is then
// ERROR alone, without the information lines gathered so far, while the changes made by earlier
// commands stay.
QByteArray Radio::execute(const QByteArray &line)
{
    lineTimeMs_ = clock_.elapsed();
    tonesInLine_ = 0;
    Reply reply;
    const auto commands = parseCommandLine(line);
    bool ok = commands.has_value();
    if (ok) {
        for (const AtCommand &command : *commands) {
            if (!run(command, reply)) {
                ok = false;
                break;
            }
        }
    }
    QByteArray out;
    if (ok) {
        for (const QByteArray &l : reply.lines)
            out += "\r\n" + l + "\r\n";
    }
    out += "\r\n" + (ok ? reply.final : QByteArray("ERROR")) + "\r\n";
    return out;
}

// The result decides between OK and ERROR. info() returns true so that a command can add its line
// and succeed in one return statement.
bool Radio::run(const AtCommand &command, Reply &reply)
{
    using Form = AtCommand::Form;
    const QByteArray &name = command.name;
    const Form form = command.form;
    const QByteArray &arg = command.argument;
    auto info = [&](QByteArray line) {
        reply.lines.append(std::move(line));
        return true;
    };

    // Basic commands.
    if (name == "D")
        return dial(arg, reply);
    // Takes the ringing call only. A waiting call has another status and is taken through hold()
    // with 1 or 2.
    if (name == "A") {
        Call *call = withStatus(Status::Incoming);
        if (!call)
            return false;
        setStatus(*call, Status::Active);
        return true;
    }
    if (name == "H") {
        endAll("hung up (ATH)");
        return true;
    }
    if (name == "E" || name == "V" || name == "Q" || name == "Z" || name == "X" || name == "&F" || name == "&C"
        || name == "&D" || name.startsWith('S'))
        return true;

    // Identification and the SIM.
    if (name == "+CGMI" || name == "+GMI")
        return info("Ringvane");
    if (name == "+CGMM" || name == "+GMM")
        return info("Ringvane emulated radio");
    if (name == "+CGMR" || name == "+GMR")
        return info("1.0");
    if (name == "+CGSN" || name == "+GSN")
        return info("356938035643809");
    if (name == "+GCAP")
        return info("+GCAP: +CGSM");
    if (name == "+CIMI")
        return info(options_.imsi.toLatin1());
    if (name == "+CPIN" && form == Form::Query)
        return info("+CPIN: READY");
    if (name == "+SIMSTATE" && form == Form::Query)
        return info("+SIMSTATE: 1");
    // The numbers are decimal: 176 is B0, READ BINARY, and 12258 is file 2FE2. The answers are
    // status words written the same way: 144,0 is 90 00, success, and 106,130 is 6A 82, file not
    // found.
    if (name == "+CRSM" && form == Form::Set) {
        // READ BINARY of EF-ICCID: ModemManager retries for seconds without the card's number.
        if (arg.startsWith("176,12258,"))
            return info("+CRSM: 144,0,\"" + iccidFile(options_.imsi) + '"');
        return info("+CRSM: 106,130"); // no other files: oFono and ModemManager read what they need elsewhere
    }
    if (name == "+CSCS") {
        if (form == Form::Query)
            return info("+CSCS: \"GSM\"");
        if (form == Form::Test)
            return info("+CSCS: (\"GSM\",\"IRA\")");
        return form == Form::Set && (unquoted(arg) == "GSM" || unquoted(arg) == "IRA");
    }
    if (name == "+CBC" && form == Form::Action)
        return info("+CBC: 0,100");

    // Power and the network.
    if (name == "+CFUN") {
        if (form == Form::Query)
            return info("+CFUN: " + QByteArray::number(cfun_));
        if (form == Form::Set) {
            const int value = arg.split(',').value(0).toInt();
            if (value != 0 && value != 1 && value != 4)
                return false;
            cfun_ = value;
            return true;
        }
        return form == Form::Test && info("+CFUN: (0,1,4),(0)");
    }
    if (name == "+CREG") {
        if (form == Form::Test)
            return info("+CREG: (0-2)");
        // Registration follows cfun_: with reporting mode 2 and cfun_ 4 the answer is +CREG: 2,0,
        // and back at 1 it is +CREG: 2,1.
        if (form == Form::Query)
            return info("+CREG: " + QByteArray::number(cregMode_) + (cfun_ == 1 ? ",1" : ",0"));
        bool ok = false;
        // toInt() gives 0 for text that is no number, and 0 is a valid mode, so ok has to tell the
        // two apart.
        const int mode = arg.toInt(&ok);
        if (form != Form::Set || !ok || mode < 0 || mode > 2)
            return false;
        cregMode_ = mode;
        return true;
    }
    if (name == "+COPS") {
        if (form == Form::Query) {
            // Indexed by copsFormat_ without a check here; the set form below keeps it between 0
            // and 2. A further format needs an entry in this table as well as a wider range there.
            static const char *const names[] = {"\"Ringvane\"", "\"Ringvane\"", "\"00101\""};
            return info("+COPS: 0," + QByteArray::number(copsFormat_) + ',' + names[copsFormat_]);
        }
        if (form == Form::Test)
            return info("+COPS: (2,\"Ringvane\",\"Ringvane\",\"00101\"),,(0-4),(0-2)");
        const QList<QByteArray> parts = arg.split(',');
        if (form != Form::Set)
            return false;
        if (parts.value(0) == "3") {
            const int format = parts.value(1).toInt();
            if (format < 0 || format > 2)
                return false;
            copsFormat_ = format;
        }
        return true;
    }
    if (name == "+CSQ" && form == Form::Action)
        return info("+CSQ: 20,99");

    // Calls.
    if (name == "+CLCC" && form == Form::Action) {
        listCalls(reply);
        return true;
    }
    // ModemManager follows call states through +CLCC only when the test form is answered.
    if (name == "+CLCC" && form == Form::Test)
        return true;
    if (name == "+CHUP" && form == Form::Action) {
        // Held and waiting calls survive. The serials are collected first so that end() is not
        // called while the loop is walking calls_.
        std::vector<int> ending;
        for (const auto &[serial, call] : calls_)
            if (call.status != Status::Ended && call.status != Status::Held && call.status != Status::Waiting)
                ending.push_back(serial);
        for (int serial : ending)
            end(serial, "hung up here");
        return true;
    }
    if (name == "+CHLD") {
        if (form == Form::Test)
            return info("+CHLD: (0,1,1x,2)");
        return form == Form::Set && hold(arg);
    }
    if (name == "+VTS" && form == Form::Set)
        return keyTone(arg);
    if (name == "+VTD") {
        if (form == Form::Query)
            return info("+VTD: " + QByteArray::number(options_.toneMs / 100));
        return form == Form::Set;
    }
    if (name == "+CRC" || name == "+CLIP" || name == "+CCWA") {
        if (form != Form::Set)
            return false;
        // The first field alone decides, so 1,1 switches on just as 1 does, and anything but 1
        // switches off.
        const bool on = arg.split(',').value(0) == "1";
        (name == "+CRC" ? cring_ : name == "+CLIP" ? clip_ : ccwa_) = on;
        return true;
    }
    // Reports oFono asks for and this radio never needs to send.
    static const QByteArrayList kAccepted{"+CDIP", "+CNAP", "+COLP", "+CSSN", "+CUSD", "+CAOC", "+CCWE", "+CMEE"};
    if (form == Form::Set && kAccepted.contains(name))
        return true;
    return false;
}

// Everything that can refuse the call is tested before the first change, so a refused dial leaves
// the active call active. For 5550100I; the trailing ';' and 'I' are cut and 5550100 is dialled.
bool Radio::dial(const QByteArray &dialString, Reply &reply)
{
    Q_UNUSED(reply);
    // A voice call ends in ';'; before it may come I/i (caller id shown or not) and G/g.
    if (!dialString.endsWith(';'))
        return false;
    QByteArray number = dialString.chopped(1);
    while (!number.isEmpty() && QByteArray("IiGg").contains(number.back()))
        number.chop(1);
    const QString line = QString::fromLatin1(number);
    if (!isLineNumber(line) || inSetup() || freeId() == 0)
        return false;
    // With one call active and another held there is no room to hold the active one, so a third
    // call is refused.
    int active = 0, held = 0;
    for (const auto &[serial, call] : calls_) {
        active += call.status == Status::Active;
        held += call.status == Status::Held;
    }
    if (active > 0 && held > 0)
        return false;
    // Dialling puts the active call on hold, as oFono expects once ATD is answered.
    for (auto &[serial, call] : calls_)
        if (call.status == Status::Active)
            setStatus(call, Status::Held);

    Call call;
    call.id = freeId();
    call.serial = nextSerial_++;
    call.path = QStringLiteral("%1/call%2").arg(QLatin1String(kControlPath)).arg(call.serial);
    call.number = line;
    call.status = Status::Dialing;
    call.states = {QString::fromLatin1(stateName(Status::Dialing))};
    // The call is moved into the map below, so the timer keeps the serial and looks the call up
    // again. By then it may have ended or changed, and only a call still dialling goes on to
    // alerting.
    const int serial = call.serial;
    logLine("%s: outgoing call %d to %s, dialing", text(call.path).constData(), call.id, number.constData());
    calls_.emplace(serial, std::move(call));
    QTimer::singleShot(options_.alertingAfterMs, this, [this, serial] {
        const auto it = calls_.find(serial);
        if (it != calls_.end() && it->second.status == Status::Dialing) {
            setStatus(it->second, Status::Alerting);
            scheduleAutoAnswer(serial);
        }
    });
    return true;
}

bool Radio::hold(const QByteArray &argument)
{
    // Both lists are filled before any status changes. For 2 with call 1 active and call 2 held, 1
    // goes on hold and only 2 resumes; a list of held calls taken later would resume 1 as well.
    std::vector<int> active, held;
    Call *waiting = withStatus(Status::Waiting);
    for (const auto &[serial, call] : calls_) {
        if (call.status == Status::Active)
            active.push_back(serial);
        else if (call.status == Status::Held)
            held.push_back(serial);
    }
    if (argument == "0") { // release the held calls, or refuse the waiting one
        if (waiting) {
            end(waiting->serial, "refused here");
        } else {
            for (int serial : held)
                end(serial, "released here");
        }
        return true;
    }
    if (argument == "1") { // release the active calls, take the waiting or held one
        for (int serial : active)
            end(serial, "released here");
        if (waiting)
            setStatus(*waiting, Status::Active);
        else if (!held.empty())
            setStatus(calls_.at(held.front()), Status::Active);
        return true;
    }
    if (argument == "2") { // hold the active calls, take the waiting or held one
        for (int serial : active)
            setStatus(calls_.at(serial), Status::Held);
        if (waiting)
            setStatus(*waiting, Status::Active);
        else
            for (int serial : held)
                setStatus(calls_.at(serial), Status::Active);
        return true;
    }
    if (argument.size() == 2 && argument.at(0) == '1') { // release one call
        // 13 releases the call with id 3. Ended calls keep their id in calls_, and a live call may
        // have taken it since, so the status is tested too.
        const int id = argument.at(1) - '0';
        for (auto &[serial, call] : calls_) {
            if (call.id == id && call.status != Status::Ended) {
                end(serial, "released here");
                return true;
            }
        }
    }
    return false; // no conferences on this line
}

// With 100 ms tones, three keyed by a line that arrived at 5000 start at 5000, 5100 and 5200, and
// the last ends at 5300. Without the offset it would end at 5100, and a tone at 6150 would seem to
// follow a gap of 1050, a pause by default, instead of 850.
bool Radio::keyTone(const QByteArray &argument)
{
    const QByteArray tone = unquoted(argument.split(',').value(0));
    if (tone.size() != 1 || !QByteArray("0123456789*#ABCDabcd").contains(tone.at(0)))
        return false;
    Call *call = withStatus(Status::Active);
    if (!call)
        return false;
    // One line keys its tones one after another, each for the tone duration.
    call->tones.key(QString::fromLatin1(tone).toUpper(), lineTimeMs_ + qint64(tonesInLine_++) * options_.toneMs,
                    options_.toneMs);
    return true;
}

// The status is sent as its number, so the Status values must stay those of +CLCC. An outgoing
// call with id 1 that is alerting begins with +CLCC: 1,0,3,0,0 and then has its number.
void Radio::listCalls(Reply &reply) const
{
    for (const auto &[serial, call] : calls_) {
        if (call.status == Status::Ended)
            continue;
        // +CLCC: <id>,<dir>,<stat>,<mode>,<mpty>,<number>,<type>
        reply.lines.append("+CLCC: " + QByteArray::number(call.id) + ',' + (call.incoming ? '1' : '0') + ','
                           + QByteArray::number(int(call.status)) + ",0,0," + quotedNumber(call.number));
    }
}

// Returns 0 when all seven ids are in use, which dial() takes as a refusal. Ended calls do not
// block an id: with 1 ended and 2 active the answer is 1.
int Radio::freeId() const
{
    for (int id = 1; id <= kMaxCalls; ++id) {
        if (std::none_of(calls_.begin(), calls_.end(),
                         [id](const auto &entry) { return entry.second.id == id && entry.second.status != Status::Ended; }))
            return id;
    }
    return 0;
}

} // namespace rv::modem
