import { useHomeView } from '../../home/homeView';
import { ClassicHome } from './ClassicHome';
import { GlobeHome } from './GlobeHome';

export function HomeScreen() {
  const { view } = useHomeView();
  return view === 'classic' ? <ClassicHome /> : <GlobeHome />;
}
