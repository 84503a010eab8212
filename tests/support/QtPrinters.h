#pragma once
// How a failed assertion prints Qt's text values: as text. GoogleTest would
// print a QString as the container of QChars it also is, each QChar as its
// two bytes, so a changed message read as numbers. The build puts this header
// before every source of a program that links tavlo::testsupport
// (tests/support/CMakeLists.txt): an assertion prints alike in every file,
// and none has to remember to include it.
//
// The functions stand in the global namespace, Qt's, where GoogleTest's
// printer finds them by argument-dependent lookup. The classes are only
// declared, so a test program without Qt compiles this too.
#include <iosfwd>

class QByteArray;
class QString;
class QUrl;

// Quoted and escaped as GoogleTest prints a std::string (with the UTF-8 text
// beside it when there is any beyond ASCII); a QUrl as the text of its
// address.
void PrintTo(const QString& value, std::ostream* out);
void PrintTo(const QByteArray& value, std::ostream* out);
void PrintTo(const QUrl& value, std::ostream* out);
