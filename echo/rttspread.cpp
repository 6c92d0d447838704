#include "rttspread.h"

#include <cmath>

void RttSpread::add(DWORD microseconds)
{
    if (m_count > 0)
        m_sumOfSteps += microseconds > m_previous ? microseconds - m_previous : m_previous - microseconds;
    m_previous = microseconds;
    ++m_count;
    m_sum += microseconds;
    m_sumOfSquares += Wide(microseconds) * microseconds;
}

double RttSpread::standardDeviation() const
{
    if (m_count < 2)
        return 0.0;
    // n x (n - 1) x variance, in whole square microseconds; never negative, as the sums are exact.
    const Wide scaled = Wide(m_count) * m_sumOfSquares - Wide(m_sum) * m_sum;
    return std::sqrt(double(scaled) / (double(m_count) * double(m_count - 1)));
}

double RttSpread::jitter() const
{
    return m_count < 2 ? 0.0 : double(m_sumOfSteps) / double(m_count - 1);
}
