#pragma once
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>

namespace rv::modem {

// The radio's listener: TCP on loopback for oFono's phonesim driver, and links accepted on a
// Unix socket (ModemManager's virtual ports) handed in here, so both reach the radio through
// the same newConnection / nextPendingConnection and the same checks.
class LinkServer final : public QTcpServer {
    Q_OBJECT
public:
    using QTcpServer::QTcpServer;

    // Takes a connected Unix socket; false (and the descriptor closed) when Qt cannot take it.
    bool adopt(qintptr descriptor);

    bool hasPendingConnections() const override;
    QTcpSocket *nextPendingConnection() override;

private:
    QList<QTcpSocket *> local_; // children until taken
};

} // namespace rv::modem
