// How the diagnostics view names what the hardware probe read.

// The system's name: Windows reports its full name as the version, Linux a
// bare number beside the distribution's name, so the one that holds the
// other is shown, else both.
export function systemName(os) {
  const name = typeof os?.name === 'string' ? os.name.trim() : ''
  const version = typeof os?.version === 'string' ? os.version.trim() : ''
  if (!name || !version) return name || version
  if (name.includes(version)) return name
  if (version.toLowerCase().includes(name.toLowerCase())) return version
  return `${name} ${version}`
}
