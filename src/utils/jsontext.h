// The text form of a JSON value, as the program stores values it receives:
// texts as they are, true/false, integers without a fraction, other numbers
// in their shortest form, arrays and objects as compact JSON, null as "".
#pragma once

#include <QJsonValue>
#include <QString>

QString jsonValueText(const QJsonValue &value);
