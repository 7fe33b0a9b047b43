// Values as the pages send them: deep copies, and null for what was left empty.

export const deepCopy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)))
export const optional = (value) => (value === undefined || value === '' ? null : value)
