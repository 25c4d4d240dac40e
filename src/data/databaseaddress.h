#pragma once

#include <QString>

// Where a database is: a file (SQLite, or Access through ODBC), or a
// PostgreSQL server named by a URI
//   postgresql://USER[:PASSWORD]@HOST[:PORT]/DBNAME[?sslmode=...]
// A password missing from the URI is left to libpq (PGPASSWORD or the
// password file). The password is never shown: shown() gives the URI
// without it, and every log line, message and status text names a
// database through it.
class DatabaseAddress {
public:
    explicit DatabaseAddress(const QString &setting);

    // Whether the setting is a PostgreSQL URI ("postgresql://" or "postgres://").
    static bool isServer(const QString &setting);
    // The setting as it may be shown: a URI without its password, a file
    // path unchanged.
    static QString shown(const QString &setting);
    // A setting entered where the stored one was shown without its
    // password: the entered URI with the stored password put back, when it
    // names no password of its own and the same user; otherwise unchanged.
    static QString withStoredPassword(const QString &entered, const QString &stored);

    bool server() const { return m_server; }
    bool valid() const { return m_valid; }
    // Why a URI could not be read (empty when it could).
    const QString &error() const { return m_error; }

    const QString &host() const { return m_host; }
    int port() const { return m_port; }
    const QString &user() const { return m_user; }
    const QString &password() const { return m_password; }
    const QString &databaseName() const { return m_database; }
    const QString &sslMode() const { return m_sslMode; }
    // The shown form of this address.
    QString shown() const;

private:
    QString m_setting;
    bool m_server = false;
    bool m_valid = false;
    QString m_error;
    QString m_host;
    int m_port = 5432;
    QString m_user, m_password, m_database, m_sslMode;
};
