#include "core/inspector/InspectorDumpTree.h"

#include <charconv>

#include "core/foundation/PerceivedText.h"
#include "core/inspector/InspectorDumpValue.h"
#include "core/inspector/InspectorEvent.h"
#include "core/inspector/InspectorValue.h"

namespace kiv {

namespace {

constexpr int plainBudget = 2'000;
constexpr int deepestPlainLevel = 24;
constexpr qsizetype stringSummaryLength = 200;

QString childID(const QString &parent, std::size_t position)
{
    return parent + QLatin1Char('/') + QString::number(position);
}

InspectorDumpNode structured(const InspectorDumpValue &value, const QString &name, const QString &id)
{
    InspectorDumpNode node;
    node.id = id;
    node.name = name;
    node.type = kindText(value.type);
    const bool truncated = value.truncated.value_or(false);
    node.summary = value.summary() + (truncated ? QStringLiteral(" \u2026") : QString());
    node.detail = value.scalar.value_or(value.summary());
    if (value.type == InspectorDumpValue::Kind::object && value.reference) {
        node.detail += QStringLiteral("\nObject #") + QString::number(*value.reference);
    }
    if (truncated) {
        node.detail += QStringLiteral("\nCapture truncated this value.");
    }
    if (value.children && !value.children->empty()) {
        std::vector<InspectorDumpNode> children;
        for (std::size_t index = 0; index < value.children->size(); ++index) {
            const InspectorDumpEntry &entry = (*value.children)[index];
            QString key = entry.key;
            if (entry.visibility == InspectorDumpEntry::Visibility::isProtected) {
                key += QStringLiteral(" \u00B7 protected");
            } else if (entry.visibility == InspectorDumpEntry::Visibility::isPrivate) {
                key += QStringLiteral(" \u00B7 private");
            }
            children.push_back(structured(entry.value, key, childID(id, index)));
        }
        node.children = std::move(children);
    }
    return node;
}

QString shortestDecimal(double number)
{
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, number);
    QString text = QString::fromLatin1(buffer, written.ptr - buffer);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) &&
        !text.contains(QLatin1Char('n')) && !text.contains(QLatin1Char('i'))) {
        text += QStringLiteral(".0"); // a double reads as one
    }
    return text;
}

InspectorDumpNode limitNode(const QString &name, const QString &id, const QString &summary)
{
    return InspectorDumpNode{.id = id,
                             .name = name,
                             .type = QStringLiteral("limit"),
                             .summary = summary,
                             .detail = QStringLiteral("Use Text to inspect the original bounded JSON value."),
                             .children = std::nullopt};
}

InspectorDumpNode plain(const InspectorValue &value, const QString &name, const QString &id, int depth,
                        int &budget)
{
    if (budget < 1) {
        return limitNode(name, id, QStringLiteral("Display limit reached"));
    }
    --budget;
    if (depth > deepestPlainLevel) {
        return limitNode(name, id, QStringLiteral("Display depth limit reached"));
    }
    InspectorDumpNode node{
        .id = id, .name = name, .type = {}, .summary = {}, .detail = {}, .children = std::nullopt};
    std::vector<InspectorDumpNode> children;
    // Children one at a time with the shared budget; none after the budget is spent.
    const auto addChild = [&](const InspectorValue &child, const QString &childName) {
        children.push_back(plain(child, childName, childID(id, children.size()), depth + 1, budget));
        return budget > 0;
    };
    if (std::holds_alternative<std::monostate>(value.value)) {
        node.type = QStringLiteral("null");
        node.summary = node.detail = QStringLiteral("null");
    } else if (const bool *flag = std::get_if<bool>(&value.value)) {
        node.type = QStringLiteral("bool");
        node.summary = node.detail = *flag ? QStringLiteral("true") : QStringLiteral("false");
    } else if (const std::int64_t *integer = std::get_if<std::int64_t>(&value.value)) {
        node.type = QStringLiteral("integer");
        node.summary = node.detail = QString::number(*integer);
    } else if (const double *number = std::get_if<double>(&value.value)) {
        node.type = QStringLiteral("number");
        node.summary = node.detail = shortestDecimal(*number);
    } else if (const QString *text = std::get_if<QString>(&value.value)) {
        node.type = QStringLiteral("string");
        QString shown = PerceivedText::leading(*text, stringSummaryLength);
        shown.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        node.summary = QLatin1Char('"') + shown + QLatin1Char('"');
        node.detail = *text;
    } else if (const InspectorValue::Array *array = std::get_if<InspectorValue::Array>(&value.value)) {
        node.type = QStringLiteral("array");
        node.summary = node.detail = QStringLiteral("Array \u00B7 %1 items").arg(array->size());
        for (std::size_t index = 0; index < array->size(); ++index) {
            if (!addChild((*array)[index], QStringLiteral("[%1]").arg(index))) {
                break;
            }
        }
    } else if (const InspectorValue::Object *object = std::get_if<InspectorValue::Object>(&value.value)) {
        node.type = QStringLiteral("object");
        node.summary = node.detail = QStringLiteral("Object \u00B7 %1 properties").arg(object->size());
        // In the order PHP sent them, which is the array's own order.
        for (const auto &[key, member] : *object) {
            if (!addChild(member, key)) {
                break;
            }
        }
    }
    if (!children.empty()) {
        if (budget == 0) {
            node.detail += QStringLiteral("\nThe structured display is limited to 2,000 values. Text retains "
                                          "the full bounded capture.");
        }
        node.children = std::move(children);
    }
    return node;
}

void collect(const InspectorDumpNode &node, std::map<QString, InspectorDumpNode> &nodes,
             const CancellationToken &cancel)
{
    cancel.throwIfCancelled();
    nodes.insert_or_assign(node.id, node);
    if (node.children) {
        for (const InspectorDumpNode &child : *node.children) {
            collect(child, nodes, cancel);
        }
    }
}

} // namespace

InspectorDumpNode InspectorDumpNode::tree(const InspectorEvent &event)
{
    const InspectorEventPayload &payload = event.payload();
    if (payload.snapshot) {
        try {
            payload.snapshot->validate();
            return structured(*payload.snapshot, QStringLiteral("Value"), QStringLiteral("root"));
        } catch (const std::exception &) {
            // Beyond the structured limits: the plain value is shown instead, without a word.
        }
    }
    int budget = plainBudget;
    return plain(payload.value, QStringLiteral("Value"), QStringLiteral("root"), 0, budget);
}

const InspectorDumpNode *InspectorDumpNode::find(const std::optional<QString> &wanted) const
{
    if (!wanted) {
        return nullptr;
    }
    if (id == *wanted) {
        return this;
    }
    if (children) {
        for (const InspectorDumpNode &child : *children) {
            if (const InspectorDumpNode *found = child.find(wanted)) {
                return found;
            }
        }
    }
    return nullptr;
}

InspectorDumpPresentation InspectorDumpPresentation::build(const InspectorEvent &event,
                                                           const CancellationToken &cancel)
{
    cancel.throwIfCancelled();
    InspectorDumpPresentation presentation{
        .eventID = event.id(), .root = InspectorDumpNode::tree(event), .nodes = {}};
    collect(presentation.root, presentation.nodes, cancel);
    return presentation;
}

const InspectorDumpNode *InspectorDumpPresentation::node(const std::optional<QString> &id) const
{
    if (!id) {
        return nullptr;
    }
    const auto found = nodes.find(*id);
    return found == nodes.end() ? nullptr : &found->second;
}

} // namespace kiv
