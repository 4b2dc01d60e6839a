/*
 * Each LogBase adds itself to the process-wide list when constructed and erases its stored
 * iterator when destroyed.
 */
#include "logbase.h"

LogOutputList& logOutputs()
{
    static LogOutputList outputs;
    return outputs;
}

LogBase::LogBase()
{
    LogOutputList& outputs = logOutputs();
    m_Node = outputs.insert(outputs.end(), this);
}

LogBase::~LogBase()
{
    logOutputs().erase(m_Node);
}

void LogBase::handleOptionalValue(void* /*value*/)
{
}
