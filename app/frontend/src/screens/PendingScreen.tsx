// Stands in for the signed-in screens (home, servers, settings, account)
// until they are built; the layout around it is complete.
export function PendingScreen() {
  return <section className="screen-pending" />;
}
