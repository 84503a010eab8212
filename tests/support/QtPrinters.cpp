/*
 * Each printer converts the value to a std::string and hands it to GoogleTest's own printer, so
 * quoting and escaping match std::string's.
 */
#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <string>

void PrintTo(const QString& value, std::ostream* out) { *out << ::testing::PrintToString(value.toStdString()); }

void PrintTo(const QByteArray& value, std::ostream* out) { *out << ::testing::PrintToString(value.toStdString()); }

void PrintTo(const QUrl& value, std::ostream* out) {
    *out << "QUrl(" << ::testing::PrintToString(value.toString().toStdString()) << ")";
}
